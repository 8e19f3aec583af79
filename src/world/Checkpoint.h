#pragma once

#include "net/NetworkableObject.h"
#include "net/packets/EntityPackets.h"
#include "shared/Vector.h"
#include "world/CheckpointRpcs.h"
#include "world/StreamableObject.h"
#include "world/UniqueId.h"

#include <cstdint>
#include <memory>
#include <string>

struct lua_State;

namespace vesk
{
    class PlayerServices;
    template <class Entity, class CreateInfo>
    class EntityPool;
}

namespace vesk::entities
{
    // A marker the clients draw and detect; they report entering and leaving
    // it. The server keeps its values and sends them to the players near it.
    class Checkpoint : public shared::NetworkableObject,
                       public StreamableObject,
                       public UniqueId<Checkpoint>,
                       public CheckpointRpcs
    {
    public:
        static constexpr uint32_t DefaultType = 17;
        using Owner = EntityPool<Checkpoint, packets::CheckpointCreateInfo>;

        // Throws "Ran out of entity ids" when the id pool is exhausted. The
        // owner's Create gives the network id and the grid cell.
        Checkpoint(PlayerServices* services, Owner* owner, const packets::CheckpointCreateInfo& info);
        ~Checkpoint() override;

        // Spawn or despawn on a viewer that is a player; the spawn only while
        // enabled.
        void StreamIn(const std::shared_ptr<StreamableObject>& viewer) override;
        void StreamOut(const std::shared_ptr<StreamableObject>& viewer) override;
        ObjectType GetObjectType() const override { return ObjectType::Checkpoint; }

        // EntityDespawn, the spawn sent again to the players that have it,
        // EntitySpawn.
        void Respawn();
        // EntityDespawn, EntityRemove, then out of the pool.
        void Remove();

        // Setters only store: a client sees the new values at its next
        // stream-in or a respawn.
        void SetPosition(const Vector3& position);
        void SetActivationBox(const Vector3& box) { m_activationBox = box; }
        void SetText(const std::string& text) { m_text = text; }
        void SetType(uint32_t type) { m_type = type; }
        void SetDespawnOnEnter(bool value) { m_despawnOnEnter = value; }
        void SetCreateTrigger(bool value) { m_createTrigger = value; }
        void SetCreateCheckpoint(bool value) { m_createCheckpoint = value; }
        void SetCreateIndicator(bool value) { m_createIndicator = value; }

        Vector3 GetPosition() const { return m_position; }
        Vector3 GetActivationBox() const { return m_activationBox; }
        std::string GetText() const { return m_text; }
        uint32_t GetType() const { return m_type; }
        bool GetDespawnOnEnter() const { return m_despawnOnEnter; }
        bool GetCreateTrigger() const { return m_createTrigger; }
        bool GetCreateCheckpoint() const { return m_createCheckpoint; }
        bool GetCreateIndicator() const { return m_createIndicator; }

        PlayerServices* GetServices() const { return m_services; }
        packets::CheckpointSpawnPacket MakeSpawnPacket();

        // The script class Checkpoint.
        static void RegisterLua(lua_State* L);

    private:
        PlayerServices* m_services;
        Owner* m_owner;
        Vector3 m_position;
        Vector3 m_activationBox;
        std::string m_text;
        uint32_t m_type = DefaultType;
        bool m_despawnOnEnter = false;
        bool m_createTrigger = true;
        bool m_createCheckpoint = true;
        bool m_createIndicator = true;
    };
}
