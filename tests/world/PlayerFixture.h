#pragma once

// A player pool over a real network peer on loopback: the test clients
// connect to it and receive what the pool sends, byte for byte.
#include "lib/RpcClient.h"

#include "core/ConfigManager.h"
#include "net/NetworkableObject.h"
#include "net/RPC3.h"
#include "net/packets/RequestJoin.h"
#include "scripting/ScriptManager.h"
#include "shared/SteamID.h"
#include "world/Grid.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/PlayerServices.h"
#include "world/WorldManager.h"

#include "MessageIdentifiers.h"
#include "NetworkIDManager.h"
#include "RakPeerInterface.h"
#include "RakSleep.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::test
{
    using namespace std::chrono_literals;

    // Records every event fired; a test may answer or look around in a hook.
    class RecordingScripts : public ScriptManager
    {
    public:
        struct Fired
        {
            uint32_t id;
            EventArguments arguments;
        };

        RecordingScripts() : ScriptManager(nullptr) {}

        bool FireEvent(uint32_t eventId, const EventArguments& arguments = {}) override
        {
            fired.push_back({eventId, arguments});
            return hook ? hook(eventId, arguments) : true;
        }
        using ScriptManager::FireEvent;

        std::vector<uint32_t> Ids() const
        {
            std::vector<uint32_t> ids;
            for (const auto& event : fired)
                ids.push_back(event.id);
            return ids;
        }

        std::vector<Fired> fired;
        std::function<bool(uint32_t, const EventArguments&)> hook;
    };

    class TestNetGame : public shared::NetworkableObject
    {
    };

    // The services of a server made of a loopback peer, a configuration from
    // config.lua text, the default world and a grid.
    class TestServices : public PlayerServices
    {
    public:
        explicit TestServices(const std::string& configText = "")
        {
            UniqueId<World>::Pool() = IdPool();
            UniqueId<entities::Player>::Pool() = IdPool();

            config = std::make_shared<ConfigManager>(nullptr);
            config->CreateState();
            EXPECT_EQ(luaL_dostring(config->GetState(), configText.c_str()), LUA_OK);
            worlds = std::make_shared<WorldManager>(nullptr, config, &netGame);
            grid = std::make_shared<Grid>(nullptr, 500);
            scripts = std::make_shared<RecordingScripts>();

            rpc = std::make_shared<rpcs::RPC3>();
            rpc->SetNetworkIDManager(&ids);
            netGame.SetRpc(rpc);
            netGame.SetNetworkIDManager(&ids);
            netGame.SetNetworkID(0);

            peer = RakNet::RakPeerInterface::GetInstance();
            peer->AttachPlugin(rpc.get());
            peer->SetMaximumIncomingConnections(8);
            RakNet::SocketDescriptor descriptor(0, "127.0.0.1");
            EXPECT_EQ(peer->Startup(8, &descriptor, 1), RakNet::RAKNET_STARTED);
            port = peer->GetMyBoundAddress().GetPort();
        }

        ~TestServices() override
        {
            peer->Shutdown(100);
            RakNet::RakPeerInterface::DestroyInstance(peer);
        }

        Server* GetServer() override { return nullptr; }
        ConfigManager* GetConfig() override { return config.get(); }
        ScriptManager* GetScripts() override { return scripts.get(); }
        std::shared_ptr<World> GetDefaultWorld() override { return worlds->GetDefaultWorld(); }
        Grid* GetGrid() override { return grid.get(); }
        shared::NetworkableObject* GetNetGame() override { return &netGame; }
        uint32_t GetSyncUpdate() override { return syncUpdate; }
        void EndAuthSession(const SteamID& steamId) override { endedSessions.push_back(steamId.GetId()); }

        // Runs the peer's receive until the condition holds or time is up.
        bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s)
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (std::chrono::steady_clock::now() < deadline)
            {
                while (RakNet::Packet* packet = peer->Receive())
                {
                    if (packet->data[0] == ID_NEW_INCOMING_CONNECTION)
                        ++connections;
                    peer->DeallocatePacket(packet);
                }
                if (condition())
                    return true;
                RakSleep(1);
            }
            return condition();
        }

        std::unique_ptr<tools::RpcClient> Connect()
        {
            auto client = std::make_unique<tools::RpcClient>();
            const int before = connections;
            EXPECT_EQ(client->Connect("127.0.0.1", port), ID_CONNECTION_REQUEST_ACCEPTED);
            EXPECT_TRUE(PumpUntil([&] { return connections > before; }));
            return client;
        }

        // The client's GUID as the server knows it.
        RakNet::RakNetGUID GuidOf(const tools::RpcClient& client)
        {
            return peer->GetGuidFromSystemAddress(client.GetBoundAddress());
        }

        // The network part first: the worlds send through it.
        RakNet::NetworkIDManager ids;
        std::shared_ptr<rpcs::RPC3> rpc;
        TestNetGame netGame;
        std::shared_ptr<ConfigManager> config;
        std::shared_ptr<WorldManager> worlds;
        std::shared_ptr<Grid> grid;
        std::shared_ptr<RecordingScripts> scripts;
        RakNet::RakPeerInterface* peer = nullptr;
        unsigned short port = 0;
        int connections = 0;
        uint32_t syncUpdate = 180;
        std::vector<uint64_t> endedSessions;
    };

    inline packets::RequestJoin JoinRequest(const std::string& name, uint64_t steamId,
        const Vector3& position = Vector3(1.0f, 2.0f, 3.0f))
    {
        packets::RequestJoin request;
        request.version = 31;
        request.name = name;
        request.steamId = SteamID(steamId);
        request.position = position;
        return request;
    }
}
