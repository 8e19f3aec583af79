#pragma once

#include "net/NetworkableObject.h"
#include "net/packets/EntityPackets.h"
#include "shared/EulerRotation.h"
#include "shared/Vector.h"
#include "world/StreamableObject.h"
#include "world/UniqueId.h"

#include <Eigen/Geometry>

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
    // A piece of scenery placed by a script: a model by name at a position
    // and rotation. It follows its position through the grid.
    class StaticObject : public shared::NetworkableObject, public StreamableObject, public UniqueId<StaticObject>
    {
    public:
        using Owner = EntityPool<StaticObject, packets::StaticObjectCreateInfo>;

        // Throws "Ran out of entity ids" when the id pool is exhausted.
        StaticObject(PlayerServices* services, Owner* owner, const packets::StaticObjectCreateInfo& info);
        ~StaticObject() override;

        void StreamIn(const std::shared_ptr<StreamableObject>& viewer) override;
        void StreamOut(const std::shared_ptr<StreamableObject>& viewer) override;
        ObjectType GetObjectType() const override { return ObjectType::StaticObject; }

        // To the cell of its position, EntityDespawn, the spawn sent again to
        // the players that have it, EntitySpawn.
        void Respawn();
        // EntityDespawn, EntityRemove, then out of the pool.
        void Remove();

        // Throws on a NaN with nothing changed; else tells the players that
        // have the object, stores both values and moves it in the grid.
        void SetTransform(const Vector3& position, const Eigen::Quaternionf& angle);
        void SetPosition(const Vector3& position) { SetTransform(position, m_angle); }
        void SetAngle(const Eigen::Quaternionf& angle) { SetTransform(m_position, angle); }
        void Teleport(const Vector3& position, const Eigen::Quaternionf& angle) { SetTransform(position, angle); }

        Vector3 GetPosition() const { return m_position; }
        // The stored rotation as it is, not normalised.
        Eigen::Quaternionf GetRotation() const { return m_angle; }
        // The stored rotation divided by its length.
        EulerRotation GetAngle() const;
        std::string GetModel() const { return m_model; }
        std::string GetCollision() const { return m_collision; }
        bool GetFixed() const { return m_fixed; }
        // Scripts set these only while creating the object.
        void SetCollision(const std::string& collision) { m_collision = collision; }
        void SetFixed(bool fixed) { m_fixed = fixed; }

        packets::StaticObjectSpawnPacket MakeSpawnPacket();

        // The script class StaticObject.
        static void RegisterLua(lua_State* L);

    private:
        PlayerServices* m_services;
        Owner* m_owner;
        Vector3 m_position;
        Eigen::Quaternionf m_angle;
        std::string m_model;
        std::string m_collision;
        bool m_fixed = true;
    };
}
