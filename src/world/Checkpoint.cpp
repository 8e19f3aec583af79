/*
 * Implements a checkpoint that is streamed to nearby players. The constructor copies the creation
 * info and connects the object to the network RPC layer. StreamIn and StreamOut send spawn and
 * despawn packets to a single viewer, Respawn resends the spawn packet to all viewers between
 * despawn and spawn events, and Remove fires the removal events before the owner drops it.
 * CheckpointRpcs turns players' enter and exit calls into script events that carry the checkpoint
 * and the player.
 */
#include "world/Checkpoint.h"

#include "net/RpcIds.h"
#include "net/RpcTable.h"
#include "scripting/EventIds.h"
#include "scripting/ScriptManager.h"
#include "world/EntityCommon.h"
#include "world/EntityPool.h"
#include "world/Player.h"
#include "world/PlayerServices.h"

#include "BitStream.h"

namespace vesk::entities
{
    Checkpoint::Checkpoint(PlayerServices* services, Owner* owner, const packets::CheckpointCreateInfo& info)
        : CheckpointRpcs(this), m_services(services), m_owner(owner), m_position(info.position),
          m_activationBox(info.activationBox), m_text(info.text.value_or(std::string()))
    {
        // A new checkpoint starts enabled and takes its stream distance from the configuration.
        SetEnabled(true);
        SetStreamDistance(ConfiguredStreamDistance(services));
        // Without services or a net game, no RPC object is set.
        if (shared::NetworkableObject* netGame = services ? services->GetNetGame() : nullptr)
            SetRpc(netGame->GetRpc());
        SetParent(static_cast<CheckpointRpcs*>(this));
    }

    Checkpoint::~Checkpoint() = default;

    // Built from the current fields, so StreamIn and Respawn send the same state.
    packets::CheckpointSpawnPacket Checkpoint::MakeSpawnPacket()
    {
        packets::CheckpointSpawnPacket packet;
        packet.networkId = GetNetworkID();
        packet.info.id = GetId();
        packet.info.position = m_position;
        packet.info.activationBox = m_activationBox;
        packet.info.type = static_cast<uint8_t>(m_type);
        packet.info.text = m_text;
        packet.info.despawnOnEnter = m_despawnOnEnter;
        packet.info.createTrigger = m_createTrigger;
        packet.info.createCheckpoint = m_createCheckpoint;
        packet.info.createIndicator = m_createIndicator;
        return packet;
    }

    void Checkpoint::StreamIn(const std::shared_ptr<StreamableObject>& viewer)
    {
        // A disabled checkpoint is not spawned for new viewers, but StreamOut still sends the
        // despawn.
        if (GetEnabled())
            SendToPlayer(m_services, viewer, packets::CheckpointSpawnPacket::Rpc, MakeSpawnPacket());
    }

    void Checkpoint::StreamOut(const std::shared_ptr<StreamableObject>& viewer)
    {
        packets::CheckpointDespawnPacket packet;
        packet.id = GetId();
        SendToPlayer(m_services, viewer, packets::CheckpointDespawnPacket::Rpc, packet);
    }

    void Checkpoint::Respawn()
    {
        // shared_from_this requires the checkpoint to be owned by a shared_ptr.
        const auto self = shared_from_this();
        // Scripts see a despawn, then the viewers get the fresh spawn packet, then scripts see a
        // spawn.
        FireEntityEvent(m_services, events::EntityDespawn, self);
        RakNet::BitStream stream;
        MakeSpawnPacket().Serialize(stream);
        SendToViewers(*this, *this, rpcs::CheckpointRespawnRpc, stream);
        FireEntityEvent(m_services, events::EntitySpawn, self);
    }

    void Checkpoint::Remove()
    {
        // Held to the end: the pool drops its reference on the way.
        const auto self = shared_from_this();
        FireRemovalEvents(m_services, self);
        // Without an owner, the events fire but nothing drops the checkpoint.
        if (m_owner)
            m_owner->Remove(GetId());
    }

    void Checkpoint::SetPosition(const Vector3& position)
    {
        m_position = position;
        // Players near the new place find it only in its new cell.
        if (!GetCell().expired())
        {
            if (Grid* grid = m_services ? m_services->GetGrid() : nullptr)
                grid->Move(shared_from_this(), m_position);
        }
    }

    void CheckpointRpcs::Register(rpcs::RpcTable& table)
    {
        // Both calls arrive from clients and lead to FirePlayerEvent.
        table.Register(rpcs::EnterCheckpointRpc, &CheckpointRpcs::OnPlayerEnter);
        table.Register(rpcs::ExitCheckpointRpc, &CheckpointRpcs::OnPlayerExit);
    }

    void CheckpointRpcs::OnPlayerEnter()
    {
        FirePlayerEvent(events::PlayerEnterCheckpoint);
    }

    void CheckpointRpcs::OnPlayerExit()
    {
        FirePlayerEvent(events::PlayerExitCheckpoint);
    }

    void CheckpointRpcs::FirePlayerEvent(unsigned eventId)
    {
        PlayerServices* services = m_checkpoint->GetServices();
        // Without services, no event is fired.
        if (!services)
            return;
        const std::shared_ptr<Player> sender = services->GetRpcSender();
        ScriptManager* scripts = services->GetScripts();
        // A call past the sender's allowance fires nothing: a client may
        // send them as fast as its link takes them.
        if (!sender || !scripts || !services->AllowEvent(*sender, EventMessage::Checkpoint))
            return;
        // Held weakly: a handler may remove the checkpoint, and the handlers
        // of the other modules must find it gone. Nothing here touches it
        // after the fire.
        scripts->FireEvent(eventId, EventArguments{
            {"checkpoint", std::weak_ptr<StreamableObject>(m_checkpoint->weak_from_this())},
            {"player", std::weak_ptr<StreamableObject>(sender)},
        });
    }
}
