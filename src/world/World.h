#pragma once

#include "scripting/Removable.h"
#include "world/StreamableObject.h"
#include "world/UniqueId.h"

#include <cstdint>
#include <memory>

struct lua_State;

namespace RakNet
{
    struct RakNetGUID;
}

namespace vesk
{
    class Server;
    class WorldManager;

    // A separate game space with its own time of day, time speed and weather,
    // listing the entities in it. Players only receive entities of their own
    // world. Its lists hold weak references: the managers own the entities.
    class World : public UniqueId<World>, public Removable, public std::enable_shared_from_this<World>
    {
    public:
        // Time, time step and weather are set by the world manager right away.
        World(Server* server, WorldManager* manager);
        // A world other than the default one sends its players to the default
        // world and removes its other entities.
        ~World() override;

        // Advances the time of day and sends the periodic time sync.
        void Tick();
        // The same at a given clock reading (100-ns ticks, as Timer::Now).
        void Tick(int64_t now);

        bool IsDefault() const { return m_isDefault; }
        void SetDefault(bool isDefault) { m_isDefault = isDefault; }

        float GetTime() const { return m_time; }
        float GetTimeStep() const { return m_timeStep; }
        float GetWeatherSeverity() const { return m_weatherSeverity; }

        // The three setters accept any number; the next tick brings a time
        // outside 0..24 back.
        void SetTime(float time);
        void SetTimeStep(float timeStep);
        void SetWeatherSeverity(float weatherSeverity);

        // To one connection, or to each player of the world when the target is
        // the unassigned GUID.
        void SendTimeSync(const RakNet::RakNetGUID& target);

        // Called only through StreamableObject::SetWorld and LeaveWorld.
        void AddObject(const std::shared_ptr<entities::StreamableObject>& object);
        void RemoveObject(const std::weak_ptr<entities::StreamableObject>& object, entities::ObjectType type);

        // Detaches the world from its module and removes it from the manager.
        void Remove() override;

        const entities::WeakObjectSet& GetPlayers() const { return m_players; }
        const entities::WeakObjectSet& GetVehicles() const { return m_vehicles; }
        const entities::WeakObjectSet& GetCheckpoints() const { return m_checkpoints; }
        const entities::WeakObjectSet& GetStaticObjects() const { return m_staticObjects; }

        // The script class World.
        static void RegisterLua(lua_State* L);

    private:
        entities::WeakObjectSet* ListFor(entities::ObjectType type);

        Server* m_server;
        WorldManager* m_manager;
        bool m_isDefault = false;
        float m_time = 0.0f;
        float m_timeStep = 0.0f;
        float m_weatherSeverity = 0.0f;
        entities::WeakObjectSet m_players;
        entities::WeakObjectSet m_vehicles;
        entities::WeakObjectSet m_checkpoints;
        entities::WeakObjectSet m_staticObjects;
        int64_t m_lastTimeSync;
        int64_t m_lastTick;
    };
}
