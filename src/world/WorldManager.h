#pragma once

#include <cstdint>
#include <map>
#include <memory>

namespace vesk
{
    class ConfigManager;
    class Server;
    class World;

    namespace shared
    {
        class NetworkableObject;
    }

    // The server's pool of worlds. Holds the only strong references to them;
    // the default world is made first (so its id is 0) and is never removed.
    class WorldManager
    {
    public:
        // Reads the world settings from the server's configuration; the worlds
        // send through the server's network game.
        explicit WorldManager(Server* server);
        // The sender may be null: the worlds then send nothing.
        WorldManager(Server* server, std::shared_ptr<ConfigManager> config, shared::NetworkableObject* sender);
        ~WorldManager();

        WorldManager(const WorldManager&) = delete;
        WorldManager& operator=(const WorldManager&) = delete;

        // Throws "Ran out of entity ids" when the world pool is exhausted.
        std::shared_ptr<World> CreateWorld();
        // Refuses unknown ids and the default world with a warning.
        void Remove(uint32_t id);

        std::shared_ptr<World> GetById(uint32_t id) const;
        std::shared_ptr<World> GetDefaultWorld() const { return m_defaultWorld; }
        const std::map<uint32_t, std::shared_ptr<World>>& GetWorlds() const { return m_worlds; }
        // Sends the worlds' RPCs.
        shared::NetworkableObject* GetSender() const { return m_sender; }

        // Ticks every world, the default world first.
        void Tick();

    private:
        Server* m_server;
        std::shared_ptr<ConfigManager> m_config;
        shared::NetworkableObject* m_sender;
        std::shared_ptr<World> m_defaultWorld;
        std::map<uint32_t, std::shared_ptr<World>> m_worlds;
    };
}
