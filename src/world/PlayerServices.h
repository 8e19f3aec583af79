#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace RakNet
{
    class RakPeerInterface;
}

namespace vesk
{
    class ConfigManager;
    class Grid;
    class PlayerManager;
    class VehicleManager;
    class ScriptManager;
    class Server;
    class SteamID;
    class World;
    enum class EventMessage : size_t;

    namespace shared
    {
        class NetworkableObject;
    }

    namespace entities
    {
        class Player;
    }

    // What players, the other entities and their pools use of the rest of the server. The
    // server hands out its own members; tests build a peer, a configuration and
    // a script manager of their own. Every getter may give null where the
    // server has no such member (yet): players then keep their defaults and
    // send nothing.
    class PlayerServices
    {
    public:
        virtual ~PlayerServices() = default;

        virtual Server* GetServer() = 0;
        virtual ConfigManager* GetConfig() = 0;
        virtual ScriptManager* GetScripts() = 0;
        virtual std::shared_ptr<World> GetDefaultWorld() = 0;
        virtual Grid* GetGrid() = 0;

        // The network game's own object (network id 0): the sender of the
        // whole-server RPCs. Its RPC plug-in is attached to the peer, and its
        // id manager gives the players their network ids.
        virtual shared::NetworkableObject* GetNetGame() = 0;
        // Milliseconds between two update passes (Server.SyncUpdate).
        virtual uint32_t GetSyncUpdate() = 0;
        // Ends the platform's ticket validation of a player.
        virtual void EndAuthSession(const SteamID& steamId) = 0;
        // Adds the platform id to the ban list and saves the list. Throws
        // when the list cannot be written: the ban holds all the same, and
        // the list is saved again later. Services without a network game
        // keep no ban list.
        virtual void AddBan(const SteamID& steamId) {}

        virtual PlayerManager* GetPlayers() { return nullptr; }
        virtual VehicleManager* GetVehicles() { return nullptr; }
        // The player that sent the RPC being handled; null when the sender
        // has not joined. Valid only inside an RPC handler.
        virtual std::shared_ptr<entities::Player> GetRpcSender() { return nullptr; }
        // Whether the player's call on a vehicle seat is within its
        // allowance (the call is told to the players around); false drops it.
        virtual bool AllowSeatCall(entities::Player&) { return true; }
        // Whether the player's message that fires script events is within
        // its allowance for the kind; false drops it.
        virtual bool AllowEvent(entities::Player&, EventMessage) { return true; }

        // The network peer, through the network game's plug-in; null when
        // there is none.
        RakNet::RakPeerInterface* GetPeer();
    };

    // The services of a running server, read from its members at each call:
    // the pool is built before the worlds and the streamer exist.
    class ServerPlayerServices : public PlayerServices
    {
    public:
        explicit ServerPlayerServices(Server* server) : m_server(server) {}

        Server* GetServer() override { return m_server; }
        ConfigManager* GetConfig() override;
        ScriptManager* GetScripts() override;
        std::shared_ptr<World> GetDefaultWorld() override;
        Grid* GetGrid() override;
        shared::NetworkableObject* GetNetGame() override;
        uint32_t GetSyncUpdate() override;
        void EndAuthSession(const SteamID& steamId) override;
        void AddBan(const SteamID& steamId) override;
        PlayerManager* GetPlayers() override;
        VehicleManager* GetVehicles() override;
        std::shared_ptr<entities::Player> GetRpcSender() override;
        bool AllowSeatCall(entities::Player& player) override;
        bool AllowEvent(entities::Player& player, EventMessage kind) override;

    private:
        Server* m_server;
    };
}
