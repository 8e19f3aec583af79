#pragma once

#include "net/RpcIds.h"
#include "net/packets/Packet.h"
#include "shared/Vector.h"

#include <cstdint>
#include <optional>

namespace vesk::packets
{
    // Makes a player appear on a client that starts streaming it. Sent by the
    // player's own network object, so the frame names the player by the
    // network id the client learnt from PlayerJoin.
    class AgentSpawnPacket : public Packet
    {
    public:
        static constexpr uint32_t Rpc = rpcs::AgentSpawnRpc;
        static constexpr uint32_t NoVehicle = 0xFFFFFFFF;

        uint32_t modelId = 0;
        Vector3 position = Vector3::Zero();
        // NoVehicle when the player is in none; then no id is sent.
        uint32_t vehicleId = NoVehicle;
        std::optional<uint8_t> seat;
        // Part of the form, never set by the server.
        std::optional<uint8_t> extra;

        bool Serialize(RakNet::BitStream& stream) const override;
        // Returns whether every field was in the message.
        bool Deserialize(RakNet::BitStream& stream) override;
    };
}
