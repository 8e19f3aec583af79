/*
 * A script-placed scenery object: a model with a position, rotation, collision name and fixed
 * flag. It sends its spawn packet to each viewer that streams it in while it is enabled, and a
 * despawn packet when it streams out. Moves and respawns are broadcast to current viewers and move
 * it in the grid while it sits in a cell. Remove fires the script events and then takes it out of
 * its owning pool.
 */
#include "world/StaticObject.h"

#include "net/RpcIds.h"
#include "scripting/EventIds.h"
#include "shared/NaNCheck.h"
#include "world/EntityCommon.h"
#include "world/EntityPool.h"
#include "world/Player.h"
#include "world/PlayerServices.h"

#include "BitStream.h"

namespace vesk::entities
{
    // New objects start enabled, with a stream distance taken from the configuration. They use the
    // network game's RPC plug-in when there is a network game.
    StaticObject::StaticObject(PlayerServices* services, Owner* owner, const packets::StaticObjectCreateInfo& info)
        : m_services(services), m_owner(owner), m_position(info.position), m_angle(info.angle), m_model(info.model),
          m_collision(info.collision)
    {
        SetEnabled(true);
        SetStreamDistance(ConfiguredStreamDistance(services));
        if (shared::NetworkableObject* netGame = services ? services->GetNetGame() : nullptr)
            SetRpc(netGame->GetRpc());
    }

    StaticObject::~StaticObject() = default;

    EulerRotation StaticObject::GetAngle() const
    {
        // Normalises the stored quaternion before turning it into Euler angles; the stored value
        // is left unchanged.
        return NormalisedAngle(m_angle);
    }

    packets::StaticObjectSpawnPacket StaticObject::MakeSpawnPacket()
    {
        packets::StaticObjectSpawnPacket packet;
        packet.networkId = GetNetworkID();
        packet.info.id = GetId();
        packet.info.position = m_position;
        packet.info.angle = m_angle;
        packet.info.model = m_model;
        packet.info.collision = m_collision;
        // The fixed flag comes from the object, not the create info, so a flag set after creation
        // is what viewers get.
        packet.info.fixed = m_fixed;
        return packet;
    }

    void StaticObject::StreamIn(const std::shared_ptr<StreamableObject>& viewer)
    {
        // A disabled object spawns for no one, but StreamOut still sends its despawn.
        if (GetEnabled())
            SendToPlayer(m_services, viewer, packets::StaticObjectSpawnPacket::Rpc, MakeSpawnPacket());
    }

    void StaticObject::StreamOut(const std::shared_ptr<StreamableObject>& viewer)
    {
        packets::StaticObjectDespawnPacket packet;
        packet.id = GetId();
        SendToPlayer(m_services, viewer, packets::StaticObjectDespawnPacket::Rpc, packet);
    }

    void StaticObject::Respawn()
    {
        // This shared reference keeps the object alive while the grid and script handlers work
        // with it.
        const auto self = shared_from_this();
        // The grid move happens only for an object already placed in a cell, which re-files it
        // under its stored position.
        if (Grid* grid = m_services ? m_services->GetGrid() : nullptr; grid && !GetCell().expired())
            grid->Move(self, m_position);
        FireEntityEvent(m_services, events::EntityDespawn, self);
        RakNet::BitStream stream;
        MakeSpawnPacket().Serialize(stream);
        // Viewers get the full spawn packet again under the respawn RPC, between the despawn and
        // spawn script events.
        SendToViewers(*this, *this, rpcs::StaticObjectRespawnRpc, stream);
        FireEntityEvent(m_services, events::EntitySpawn, self);
    }

    void StaticObject::Remove()
    {
        // Holds a reference so the object outlives its own removal from the pool until this method
        // returns.
        const auto self = shared_from_this();
        FireRemovalEvents(m_services, self);
        // Without an owner, the events still fire but nothing is removed.
        if (m_owner)
            m_owner->Remove(GetId());
    }

    void StaticObject::SetTransform(const Vector3& position, const Eigen::Quaternionf& angle)
    {
        // Positions have only three parts, so 0.0f fills the fourth slot of the NaN check.
        ThrowIfNaN4(position.x(), position.y(), position.z(), 0.0f);
        ThrowIfNaN4(angle.w(), angle.x(), angle.y(), angle.z());

        packets::StaticObjectTransformPacket packet;
        packet.position = position;
        packet.angle = angle;
        RakNet::BitStream stream;
        packet.Serialize(stream);
        // Viewers are told before the new values are stored. A NaN throws earlier, so on failure
        // neither the viewers nor the stored values change.
        SendToViewers(*this, *this, packets::StaticObjectTransformPacket::Rpc, stream);

        m_position = position;
        m_angle = angle;
        if (Grid* grid = m_services ? m_services->GetGrid() : nullptr; grid && !GetCell().expired())
            grid->Move(shared_from_this(), m_position);
    }
}
