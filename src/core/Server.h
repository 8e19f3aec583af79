#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace sqlite3pp
{
    class database;
}

namespace vesk
{
    class ConfigManager;
    class NetGame;
    class PlayerManager;
    class VehicleManager;
    class CheckpointManager;
    class StaticObjectManager;
    class WorldManager;
    class Console;
    class Streamer;
    class ScriptManager;
    class LuaServer;
    class GS4QueryServer;

    // The one top object of the process: its constructor is the start-up
    // sequence, Tick one server tick and the destructor the shut-down.
    class Server
    {
    public:
        Server(int argc, char** argv);
        ~Server();

        Server(const Server&) = delete;
        Server& operator=(const Server&) = delete;

        // Milliseconds to sleep before the next tick.
        uint32_t Tick();

        std::shared_ptr<ConfigManager> GetConfigManager() const { return m_config; }
        std::shared_ptr<NetGame> GetNetGame() const { return m_netGame; }
        std::shared_ptr<PlayerManager> GetPlayerManager() const { return m_players; }
        std::shared_ptr<VehicleManager> GetVehicleManager() const { return m_vehicles; }
        std::shared_ptr<CheckpointManager> GetCheckpointManager() const { return m_checkpoints; }
        std::shared_ptr<StaticObjectManager> GetStaticObjectManager() const { return m_staticObjects; }
        std::shared_ptr<WorldManager> GetWorldManager() const { return m_worlds; }
        std::shared_ptr<Console> GetConsole() const { return m_console; }
        std::shared_ptr<Streamer> GetStreamer() const { return m_streamer; }
        std::shared_ptr<ScriptManager> GetScriptManager() const { return m_scripts; }
        std::shared_ptr<LuaServer> GetLuaServer() const { return m_luaServer; }
        std::shared_ptr<sqlite3pp::database> GetDatabase() const { return m_database; }
        std::shared_ptr<GS4QueryServer> GetQueryServer() const { return m_queryServer; }
        std::wstring GetBasePath() const { return m_basePath; }
        // When start-up finished, in 100-ns ticks of the system clock.
        int64_t GetStartTime() const { return m_startTime; }

        // Cleared by a console command on the input thread, read by main and
        // the input thread without the server lock.
        std::atomic<bool> running{true};
        bool IKnowWhatImDoing = false;

    private:
        void Start(int argc, char** argv);
        // True, and logged, when a stop was asked for: start-up ends here.
        bool StopAtRequest();
        void ApplyCommandLine(int argc, char** argv);

        // Declaration order is the release order in reverse; see ~Server.
        std::shared_ptr<ConfigManager> m_config;
        std::shared_ptr<NetGame> m_netGame;
        std::shared_ptr<PlayerManager> m_players;
        std::shared_ptr<VehicleManager> m_vehicles;
        std::shared_ptr<CheckpointManager> m_checkpoints;
        std::shared_ptr<StaticObjectManager> m_staticObjects;
        std::shared_ptr<WorldManager> m_worlds;
        std::shared_ptr<Console> m_console;
        std::shared_ptr<Streamer> m_streamer;
        std::shared_ptr<ScriptManager> m_scripts;
        std::shared_ptr<LuaServer> m_luaServer;
        std::shared_ptr<sqlite3pp::database> m_database;
        std::shared_ptr<GS4QueryServer> m_queryServer;
        std::wstring m_basePath;
        int64_t m_startTime = 0;
        // A stop was asked for while the server started; start-up ended
        // where it could.
        bool m_stoppedDuringStart = false;
    };
}
