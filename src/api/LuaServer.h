#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct lua_State;

namespace vesk
{
    class Server;
    class SteamID;

    namespace entities
    {
        class Checkpoint;
        class Player;
        class StaticObject;
        class Vehicle;
    }

    // The object behind the global Server of every module state: a thin
    // front that reaches the owning server's managers for each call.
    class LuaServer
    {
    public:
        explicit LuaServer(Server* server) : m_server(server) {}

        LuaServer(const LuaServer&) = delete;
        LuaServer& operator=(const LuaServer&) = delete;

        Server* GetServer() const { return m_server; }

        // The entities in ascending id, as weak references taken now.
        std::vector<std::weak_ptr<entities::Player>> GetPlayers() const;
        std::vector<std::weak_ptr<entities::Vehicle>> GetVehicles() const;
        std::vector<std::weak_ptr<entities::Checkpoint>> GetCheckpoints() const;
        std::vector<std::weak_ptr<entities::StaticObject>> GetStaticObjects() const;

        // Every connected player, authenticated or not.
        uint32_t GetPlayerCount() const;
        // Since start-up finished, in single precision.
        float GetElapsedSeconds() const;
        float GetElapsedSeconds(int64_t now) const;

        // Both rewrite bans.txt, whether or not the set changed.
        void AddBan(const SteamID& id);
        void RemoveBan(const SteamID& id);
        bool IsBanned(const SteamID& id) const;

        // One broadcast to every connected client; nothing is kept.
        void EnableCollision(uint32_t group);
        void DisableCollision(uint32_t group);

        // Each module folder with whether a module of that name is loaded.
        std::vector<std::pair<std::string, bool>> GetModules() const;

    private:
        Server* m_server;
    };

    namespace api
    {
        // The math types, then the class of the global Server.
        void RegisterLuaServer(lua_State* L);
    }
}
