#pragma once

#include "lib/RpcClient.h"

#include "net/packets/InitPacket.h"
#include "net/packets/PlayerJoin.h"
#include "net/packets/RequestJoin.h"
#include "net/packets/SyncPackets.h"

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::tools
{
    // A join request for version 31 with an empty ticket.
    packets::RequestJoin MakeJoinRequest(const std::string& name, uint64_t steamId);

    // The join road as a game client walks it: the request to network id 0,
    // then its own syncs as raw messages without a player id.
    bool SendRequestJoin(MessageSender& client, const packets::RequestJoin& request);
    // A chat line (the chat RPC to network id 0).
    bool SendChat(MessageSender& client, const std::string& text);
    bool SendOnFootSync(MessageSender& client, const packets::OnFootSyncBody& body,
        PacketReliability reliability = RELIABLE_ORDERED);
    bool SendVehicleSync(MessageSender& client, const packets::VehicleSyncBody& body,
        PacketReliability reliability = RELIABLE_ORDERED);

    // A kick or ban notice sent as a raw message (140, 141).
    struct Notice
    {
        bool ban = false;
        // The bit after the ban notice's id: set for a ban, clear for a join
        // refused because of a ban.
        bool flag = false;
        std::string reason;
    };

    // The server's answers, each read from its own message; empty when the
    // message is another one.
    std::optional<packets::InitPacket> ReadInit(const ReceivedMessage& message);
    std::optional<packets::PlayerJoin> ReadPlayerJoin(const ReceivedMessage& message);
    std::optional<uint32_t> ReadPlayerQuit(const ReceivedMessage& message);
    // The reason of the kick RPC.
    std::optional<std::string> ReadKick(const ReceivedMessage& message);
    std::optional<Notice> ReadNotice(const ReceivedMessage& message);
    // Where the transform RPC puts the player: the server moves its own
    // player there (a spawn point, a teleport).
    std::optional<Vector3> ReadPlayerPosition(const ReceivedMessage& message);

    // One line about the message when it is one of the join answers above.
    std::optional<std::string> DescribeJoinAnswer(const ReceivedMessage& message);
}
