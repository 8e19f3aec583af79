#pragma once

#include "lib/RpcClient.h"

#include "RakNetTypes.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::tools
{
    // The name of one of the server's RPCs ("ChatMessage" for its chat line),
    // or empty for an id the server does not use.
    std::string RpcName(uint32_t rpcId);

    // The bytes as upper-case hex pairs separated by blanks.
    std::string Hex(const uint8_t* data, size_t length);

    class MessageNames;

    // An entity that appeared on the client, with the network id its RPCs go
    // to and its id, which its despawn names.
    struct Spawn
    {
        enum class Kind
        {
            Player,
            Vehicle,
            Checkpoint,
            StaticObject
        };
        Kind kind = Kind::Vehicle;
        RakNet::NetworkID networkId = RakNet::UNASSIGNED_NETWORK_ID;
        uint32_t id = 0;
    };

    // The entity a spawn RPC puts on the client; empty for any other message
    // and for a spawn that is cut short.
    std::optional<Spawn> ReadSpawn(const ReceivedMessage& message);

    // The vehicle, checkpoint or static object a despawn RPC takes off the
    // client, by kind and id (the network id is left unassigned).
    std::optional<Spawn> ReadDespawn(const ReceivedMessage& message);

    // What an RPC error report's code means.
    std::string RpcErrorMeaning(uint8_t code);

    // One line about a message from the server, decoded where it is one of
    // the server's own: join answers, chat lines, spawns with their network
    // ids, where the server moved the player, script messages with their module, name and value, other RPCs by
    // name, RPC error reports with what they mean. The rest, and any message
    // that does not read whole, is shown in hex. Text from the server is
    // printed with control characters escaped. A script message's name is
    // looked up in the names given, or shown as its hash.
    std::string DescribeMessage(const ReceivedMessage& message, const MessageNames* names = nullptr);
}
