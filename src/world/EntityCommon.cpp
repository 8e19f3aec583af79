/*
 * Helpers shared by entity types for the stream distance, sending packets and RPCs to players,
 * firing script events and normalising rotations. Each helper that takes player services tolerates
 * null services, and a missing configuration, script manager or network game, by doing nothing or
 * falling back to a default.
 */
#include "world/EntityCommon.h"

#include "core/ConfigManager.h"
#include "net/NetworkableObject.h"
#include "net/packets/Packet.h"
#include "scripting/EventIds.h"
#include "scripting/ScriptManager.h"
#include "world/Player.h"
#include "world/PlayerServices.h"

#include "BitStream.h"

namespace vesk::entities
{
    namespace
    {
        // The same 500 the grid falls back to for Streamer.StreamDistance.
        constexpr float DefaultStreamDistance = 500.0f;
    }

    float ConfiguredStreamDistance(PlayerServices* services)
    {
        ConfigManager* config = services ? services->GetConfig() : nullptr;
        if (!config)
            return DefaultStreamDistance;
        // Read as a float here, while the grid reads the same key as a 32-bit integer.
        return config->GetValue<float>("Streamer", "StreamDistance", DefaultStreamDistance, DefaultStreamDistance);
    }

    void SendToViewers(const StreamableObject& entity, shared::NetworkableObject& sender, uint32_t rpcId,
        RakNet::BitStream& arguments)
    {
        for (const auto& weakViewer : entity.GetStreamedTo())
        {
            // A viewer destroyed since it was streamed locks to null, which AsPlayer turns away.
            const auto viewer = weakViewer.lock();
            if (Player* player = AsPlayer(viewer))
                sender.SendRpcStream(rpcId, arguments, player->GetGuid());
        }
    }

    void FireEntityEvent(PlayerServices* services, uint32_t eventId, const std::shared_ptr<StreamableObject>& entity)
    {
        if (ScriptManager* scripts = services ? services->GetScripts() : nullptr)
            scripts->FireEvent(eventId, "entity", entity);
    }

    void SendToPlayer(PlayerServices* services, const std::shared_ptr<StreamableObject>& viewer, uint32_t rpcId,
        const packets::Packet& packet)
    {
        Player* player = AsPlayer(viewer);
        shared::NetworkableObject* netGame = services ? services->GetNetGame() : nullptr;
        // Nothing is serialised when the viewer is not a player or no network game exists.
        if (!player || !netGame)
            return;
        // A fresh stream on each call, so nothing from an earlier packet carries over.
        RakNet::BitStream stream;
        packet.Serialize(stream);
        netGame->SendRpcStream(rpcId, stream, player->GetGuid());
    }

    void FireRemovalEvents(PlayerServices* services, const std::shared_ptr<StreamableObject>& entity)
    {
        FireEntityEvent(services, events::EntityDespawn, entity);
        FireEntityEvent(services, events::EntityRemove, entity);
    }

    Player* AsPlayer(const std::shared_ptr<StreamableObject>& viewer)
    {
        if (!viewer || viewer->GetObjectType() != ObjectType::Player)
            return nullptr;
        // The static cast relies on the type check above: only an object reporting Player reaches
        // it.
        return static_cast<Player*>(viewer.get());
    }

    EulerRotation NormalisedAngle(const Eigen::Quaternionf& angle)
    {
        // With w = 2 and x = y = z = 0, the length is 2 and the result has w = 1. A zero
        // quaternion has length 0, and each division then gives NaN.
        const float length = angle.norm();
        EulerRotation rotation;
        rotation.w = angle.w() / length;
        rotation.x = angle.x() / length;
        rotation.y = angle.y() / length;
        rotation.z = angle.z() / length;
        // The angles are worked out only after all four components are set.
        rotation.UpdateAngles();
        return rotation;
    }
}
