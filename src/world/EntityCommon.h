#pragma once

#include "shared/EulerRotation.h"
#include "world/StreamableObject.h"

#include <Eigen/Geometry>

#include <cstdint>
#include <memory>

namespace RakNet
{
    class BitStream;
}

namespace vesk
{
    class PlayerServices;

    namespace shared
    {
        class NetworkableObject;
    }

    namespace packets
    {
        class Packet;
    }
}

// What checkpoints, static objects and vehicles share.
namespace vesk::entities
{
    class Player;

    // Streamer.StreamDistance, 500 when it is absent or no number (or there
    // is no configuration).
    float ConfiguredStreamDistance(PlayerServices* services);

    // Sends one RPC from the sender to each player the entity is streamed
    // to, in whatever world; players that are gone are skipped.
    void SendToViewers(const StreamableObject& entity, shared::NetworkableObject& sender, uint32_t rpcId,
        RakNet::BitStream& arguments);

    // Fires the event with the entity under "entity"; nothing without scripts.
    void FireEntityEvent(PlayerServices* services, uint32_t eventId, const std::shared_ptr<StreamableObject>& entity);

    // The viewer as a player, or null when it is another kind of object.
    Player* AsPlayer(const std::shared_ptr<StreamableObject>& viewer);

    // Sends the packet as its RPC through NetGame to the viewer when the
    // viewer is a player.
    void SendToPlayer(PlayerServices* services, const std::shared_ptr<StreamableObject>& viewer, uint32_t rpcId,
        const packets::Packet& packet);

    // EntityDespawn, then EntityRemove: the first steps of every removal.
    void FireRemovalEvents(PlayerServices* services, const std::shared_ptr<StreamableObject>& entity);

    // The quaternion divided by its length, with its angles worked out.
    EulerRotation NormalisedAngle(const Eigen::Quaternionf& angle);
}
