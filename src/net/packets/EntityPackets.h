#pragma once

#include "net/RpcIds.h"
#include "net/packets/Packet.h"
#include "shared/Vector.h"

#include "RakNetTypes.h"

#include <Eigen/Geometry>

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::packets
{
    // One u32, the entity's id: what takes a checkpoint or a static object
    // off a client.
    class EntityIdPacket : public Packet
    {
    public:
        uint32_t id = 0;

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };

    // A checkpoint's creation settings; with the network id in front, the
    // checkpoint's spawn on a client.
    struct CheckpointCreateInfo
    {
        uint32_t id = 0xFFFFFFFF;
        Vector3 position = Vector3::Zero();
        Vector3 activationBox = Vector3::Zero();
        uint8_t type = 0;
        std::optional<std::string> text;
        bool despawnOnEnter = false;
        bool createTrigger = false;
        bool createCheckpoint = false;
        bool createIndicator = false;
    };

    class CheckpointSpawnPacket : public Packet
    {
    public:
        static constexpr uint32_t Rpc = rpcs::CheckpointSpawnRpc;

        RakNet::NetworkID networkId = RakNet::UNASSIGNED_NETWORK_ID;
        CheckpointCreateInfo info;

        bool Serialize(RakNet::BitStream& stream) const override;
        // False when a field was missing.
        bool Deserialize(RakNet::BitStream& stream) override;
    };

    class CheckpointDespawnPacket : public EntityIdPacket
    {
    public:
        static constexpr uint32_t Rpc = rpcs::CheckpointDespawnRpc;
    };

    // A static object's creation settings; with the network id in front, its
    // spawn on a client.
    struct StaticObjectCreateInfo
    {
        uint32_t id = 0xFFFFFFFF;
        Vector3 position = Vector3(1.0f, 0.0f, 0.0f);
        Eigen::Quaternionf angle = Eigen::Quaternionf::Identity();
        std::string model;
        std::string collision;
        bool fixed = true;
    };

    class StaticObjectSpawnPacket : public Packet
    {
    public:
        static constexpr uint32_t Rpc = rpcs::StaticObjectSpawnRpc;

        RakNet::NetworkID networkId = RakNet::UNASSIGNED_NETWORK_ID;
        StaticObjectCreateInfo info;

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };

    class StaticObjectDespawnPacket : public EntityIdPacket
    {
    public:
        static constexpr uint32_t Rpc = rpcs::StaticObjectDespawnRpc;
    };

    // A static object's move: position, then the rotation as w, x, y, z.
    class StaticObjectTransformPacket : public Packet
    {
    public:
        static constexpr uint32_t Rpc = rpcs::StaticObjectTransformRpc;

        Vector3 position = Vector3::Zero();
        Eigen::Quaternionf angle = Eigen::Quaternionf::Identity();

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };
}
