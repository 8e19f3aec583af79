#include "world/WorldManager.h"

#include "core/ConfigManager.h"
#include "core/Logging.h"
#include "core/Server.h"
#include "net/NetGame.h"
#include "world/World.h"

#include <vector>

namespace vesk
{
    WorldManager::WorldManager(Server* server)
        : WorldManager(server, server->GetConfigManager(), server->GetNetGame().get())
    {
    }

    WorldManager::WorldManager(Server* server, std::shared_ptr<ConfigManager> config, shared::NetworkableObject* sender)
        : m_server(server), m_config(std::move(config)), m_sender(sender)
    {
        m_defaultWorld = CreateWorld();
        m_defaultWorld->SetDefault(true);
    }

    WorldManager::~WorldManager()
    {
        // Both released here, while the manager can still be asked for its
        // default world by the worlds that go.
        m_defaultWorld.reset();
        m_worlds.clear();
    }

    std::shared_ptr<World> WorldManager::CreateWorld()
    {
        auto world = std::make_shared<World>(m_server, this);
        m_worlds[world->GetId()] = world;

        world->SetTime(m_config->GetValue<float>("World", "Time", 0.0f, 0.0f));
        world->SetTimeStep(m_config->GetValue<float>("World", "TimeStep", 1.0f, 1.0f));
        world->SetWeatherSeverity(m_config->GetValue<float>("World", "WeatherSeverity", 0.0f, 0.0f));
        return world;
    }

    void WorldManager::Remove(uint32_t id)
    {
        auto found = m_worlds.find(id);
        if (found == m_worlds.end())
        {
            VLOG(warning) << "[WorldManager]: Attempting to delete world that does not exist in pool. Id: " << id;
            return;
        }
        if (found->second == m_defaultWorld)
        {
            VLOG(warning) << "[WorldManager]: Attempting to delete default world.";
            return;
        }
        // Usually the last strong reference: the world goes at the end of this
        // call, once the map no longer lists it, moving its players to the
        // default world.
        auto world = std::move(found->second);
        m_worlds.erase(found);
    }

    std::shared_ptr<World> WorldManager::GetById(uint32_t id) const
    {
        auto found = m_worlds.find(id);
        return found == m_worlds.end() ? nullptr : found->second;
    }

    void WorldManager::Tick()
    {
        // Walks a copy and holds each world while it ticks, so nothing a tick
        // sets off can pull a world or the map away underneath it.
        std::vector<std::shared_ptr<World>> worlds;
        worlds.reserve(m_worlds.size());
        for (const auto& entry : m_worlds)
            worlds.push_back(entry.second);
        for (const auto& world : worlds)
            world->Tick();
    }
}
