#pragma once

#include "net/RpcIds.h"
#include "net/packets/Packet.h"
#include "shared/Colour.h"
#include "shared/SteamID.h"

#include "RakNetTypes.h"

#include <cstdint>
#include <string>

namespace vesk::packets
{
    // Announces a player to a client: sent to the others when a player joins
    // and to the newcomer for each player already present.
    class PlayerJoin : public Packet
    {
    public:
        static constexpr uint32_t Rpc = rpcs::PlayerJoinRpc;
        static constexpr std::size_t MaxNameLength = 20;

        uint32_t id = 0;
        std::string name;
        RakNet::NetworkID networkId = RakNet::UNASSIGNED_NETWORK_ID;
        SteamID steamId;
        Colour colour;

        bool Serialize(RakNet::BitStream& stream) const override;
        // Returns whether every field was in the message.
        bool Deserialize(RakNet::BitStream& stream) override;
    };

    // Tells the clients that a player left.
    class PlayerQuit : public Packet
    {
    public:
        static constexpr uint32_t Rpc = rpcs::PlayerQuitRpc;

        uint32_t id = 0;

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };
}
