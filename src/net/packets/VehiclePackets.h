#pragma once

#include "net/RpcIds.h"
#include "net/packets/EntityPackets.h"
#include "net/packets/Packet.h"
#include "shared/Colour.h"
#include "shared/Vector.h"

#include "RakNetTypes.h"

#include <Eigen/Geometry>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vesk::packets
{
    // Who sits where in a vehicle being spawned on a client.
    struct VehicleOccupant
    {
        uint32_t playerId = 0;
        uint32_t modelId = 0;
        std::optional<uint8_t> seat;
    };

    // A vehicle's creation settings, kept for its respawn; filled from the
    // vehicle, the body of its spawn on a client.
    struct VehicleCreateInfo
    {
        uint32_t id = 0xFFFFFFFF;
        uint32_t modelId = 0xFFFFFFFF;
        Vector3 position = Vector3::Zero();
        Eigen::Quaternionf angle = Eigen::Quaternionf(0.0f, 0.0f, 0.0f, 0.0f);
        Vector3 linearVelocity = Vector3::Zero();
        Vector3 angularVelocity = Vector3::Zero();
        float health = 1.0f;
        float mass = 0.0f;
        bool invulnerable = false;
        std::optional<std::string> templateName;
        std::optional<std::string> decal;
        // By player id; filled only for a spawn.
        std::map<uint32_t, VehicleOccupant> occupants;
        Colour tone1{0, 0, 0, 0};
        Colour tone2{0, 0, 0, 0};
    };

    // Puts a vehicle on a client.
    class SpawnVehicle : public Packet
    {
    public:
        static constexpr uint32_t Rpc = rpcs::VehicleSpawnRpc;
        RakNet::NetworkID networkId = RakNet::UNASSIGNED_NETWORK_ID;
        VehicleCreateInfo info;

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };

    // Takes a vehicle off a client: its id.
    class DeleteVehiclePacket : public EntityIdPacket
    {
    public:
        static constexpr uint32_t Rpc = rpcs::VehicleDeleteRpc;
    };

    // The arguments of a client's entered-vehicle call: bit is-driver, byte
    // seat. What the stream lacks reads as 0.
    class EnterVehicleArguments : public Packet
    {
    public:
        bool isDriver = false;
        uint8_t seat = 0;

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };

    // The arguments of a client's mounted-gun or stunt-position entry: byte
    // seat, 0 when missing.
    class SeatArguments : public Packet
    {
    public:
        uint8_t seat = 0;

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };
}
