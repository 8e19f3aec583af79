#include "world/World.h"

#include "core/Logging.h"
#include "net/NetworkableObject.h"
#include "net/RpcIds.h"
#include "net/packets/TimeSync.h"
#include "shared/Timer.h"
#include "world/Checkpoint.h"
#include "world/Player.h"
#include "world/StaticObject.h"
#include "world/Vehicle.h"
#include "world/WorldManager.h"

#include "BitStream.h"
#include "RakNetTypes.h"

#include <exception>

namespace vesk
{
    namespace
    {
        constexpr int64_t TicksPerSecond = 10000000;
        constexpr int64_t TimeSyncInterval = 30 * TicksPerSecond;

        // Removes every entity of the list that still exists, from a copy:
        // removal shrinks the list. Called from the destructor, so nothing
        // may leave it.
        template <class Entity>
        void RemoveAll(const entities::WeakObjectSet& list)
        {
            const entities::WeakObjectSet copy = list;
            for (const auto& weakEntity : copy)
            {
                auto entity = weakEntity.lock();
                if (!entity)
                    continue;
                try
                {
                    std::static_pointer_cast<Entity>(entity)->Remove();
                }
                catch (const std::exception& e)
                {
                    VLOG(error) << "Failed to remove an entity of a removed world: " << e.what();
                }
            }
        }
    }

    World::World(Server* server, WorldManager* manager)
        : m_server(server), m_manager(manager), m_lastTimeSync(Timer::Now()), m_lastTick(m_lastTimeSync)
    {
    }

    World::~World()
    {
        if (m_isDefault || !m_manager)
            return;
        auto defaultWorld = m_manager->GetDefaultWorld();
        if (!defaultWorld)
            return;

        // This world can no longer be locked, so a player leaving it fires no
        // world change event. A destructor must not throw: a refused move is
        // logged and the next player is moved all the same.
        const entities::WeakObjectSet players = m_players;
        for (const auto& weakPlayer : players)
        {
            auto player = weakPlayer.lock();
            if (!player)
                continue;
            try
            {
                player->SetWorld(defaultWorld);
            }
            catch (const std::exception& e)
            {
                VLOG(error) << "Failed to move player to the default world: " << e.what();
            }
        }

        // The world's other entities go with it, each with its despawn and
        // remove events.
        RemoveAll<entities::Vehicle>(m_vehicles);
        RemoveAll<entities::Checkpoint>(m_checkpoints);
        RemoveAll<entities::StaticObject>(m_staticObjects);
    }

    void World::Tick() { Tick(Timer::Now()); }

    void World::Tick(int64_t now)
    {
        const float dt = static_cast<float>(now - m_lastTick) / static_cast<float>(TicksPerSecond);
        if (dt > 0.0f)
        {
            // What passes a bound is dropped: a day does not carry over.
            m_time += m_timeStep / 60.0f * dt;
            if (m_time > 24.0f)
                m_time = 0.0f;
            else if (m_time < 0.0f)
                m_time = 24.0f;
        }
        m_lastTick = now;

        // A wall clock set back would otherwise hold the sync back until the
        // clock caught up again.
        if (now < m_lastTimeSync)
            m_lastTimeSync = now;
        if (now - m_lastTimeSync >= TimeSyncInterval)
        {
            SendTimeSync(RakNet::UNASSIGNED_RAKNET_GUID);
            m_lastTimeSync = now;
        }
    }

    void World::SetTime(float time)
    {
        m_time = time;
        SendTimeSync(RakNet::UNASSIGNED_RAKNET_GUID);
    }

    void World::SetTimeStep(float timeStep)
    {
        m_timeStep = timeStep;
        SendTimeSync(RakNet::UNASSIGNED_RAKNET_GUID);
    }

    void World::SetWeatherSeverity(float weatherSeverity)
    {
        m_weatherSeverity = weatherSeverity;
        for (const auto& weakPlayer : m_players)
        {
            if (auto player = weakPlayer.lock())
                std::static_pointer_cast<entities::Player>(player)->SetWeatherSeverity(weatherSeverity);
        }
    }

    void World::SendTimeSync(const RakNet::RakNetGUID& target)
    {
        shared::NetworkableObject* sender = m_manager ? m_manager->GetSender() : nullptr;
        if (!sender)
            return;

        packets::TimeSync sync;
        sync.time = m_time;
        sync.timeStep = m_timeStep;
        RakNet::BitStream arguments;
        sync.Serialize(arguments);

        if (target != RakNet::UNASSIGNED_RAKNET_GUID)
        {
            sender->SendRpcStream(rpcs::TimeSyncRpc, arguments, target);
            return;
        }
        for (const auto& weakPlayer : m_players)
        {
            if (auto player = weakPlayer.lock())
                sender->SendRpcStream(rpcs::TimeSyncRpc, arguments, std::static_pointer_cast<entities::Player>(player)->GetGuid());
        }
    }

    entities::WeakObjectSet* World::ListFor(entities::ObjectType type)
    {
        switch (type)
        {
        case entities::ObjectType::Player:
            return &m_players;
        case entities::ObjectType::Vehicle:
            return &m_vehicles;
        case entities::ObjectType::Checkpoint:
            return &m_checkpoints;
        case entities::ObjectType::StaticObject:
            return &m_staticObjects;
        default:
            return nullptr;
        }
    }

    void World::AddObject(const std::shared_ptr<entities::StreamableObject>& object)
    {
        if (!object)
            return;
        const entities::ObjectType type = object->GetObjectType();
        entities::WeakObjectSet* list = ListFor(type);
        if (!list || list->count(object) != 0)
            return;

        if (type == entities::ObjectType::Player)
        {
            // The newcomer hears the weather and then the time before anyone
            // can find it in the list.
            auto player = std::static_pointer_cast<entities::Player>(object);
            player->SetWeatherSeverity(m_weatherSeverity);
            SendTimeSync(player->GetGuid());
        }
        list->insert(object);
    }

    void World::RemoveObject(const std::weak_ptr<entities::StreamableObject>& object, entities::ObjectType type)
    {
        if (entities::WeakObjectSet* list = ListFor(type))
            list->erase(object);
    }

    void World::Remove()
    {
        Removable::Remove();
        // May destroy this world: nothing of it is touched afterwards.
        if (m_manager)
            m_manager->Remove(GetId());
    }
}
