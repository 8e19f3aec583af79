/*
 * Builds a small in-process server for player tests. TestServices owns a Lua configuration, the
 * world manager, a grid, an event recorder and an RPC3 plugin attached to a RakNet peer bound to a
 * free loopback port, and hands them out through PlayerServices. PoolFixture creates those
 * services, then a PlayerManager over them, and points the services back at that manager. Join
 * connects a real RpcClient, waits until the peer has counted the connection, then adds a player
 * under the GUID the server knows that client by. To collect what a client received, a marker RPC
 * is sent last and the client reads until the marker arrives.
 */
#pragma once

// A player pool over a real network peer on loopback: the test clients
// connect to it and receive what the pool sends, byte for byte.
#include "lib/RpcClient.h"
#include "support/InProcessServer.h"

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

#include <algorithm>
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
        // One recorded event. The arguments are held by value, so they outlive the FireEvent call
        // that passed them.
        struct Fired
        {
            uint32_t id;
            EventArguments arguments;
        };

        RecordingScripts() : ScriptManager(nullptr) {}

        // The event is recorded before the hook runs, so a hook already finds it in fired. The
        // hook's answer becomes FireEvent's result; with no hook every event is answered true.
        bool FireEvent(uint32_t eventId, const EventArguments& arguments = {}) override
        {
            fired.push_back({eventId, arguments});
            return hook ? hook(eventId, arguments) : true;
        }
        using ScriptManager::FireEvent;

        // The ids in firing order, so a test can compare a whole sequence of events at once.
        std::vector<uint32_t> Ids() const
        {
            std::vector<uint32_t> ids;
            for (const auto& event : fired)
                ids.push_back(event.id);
            return ids;
        }

        std::vector<Fired> fired;
        // Optional; tests set it to inspect state while an event is being fired, or to choose the
        // answer.
        std::function<bool(uint32_t, const EventArguments&)> hook;
    };

    // A concrete NetworkableObject to stand as the net game; it adds nothing of its own.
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
            // Both id pools are reset on each construction, so every test starts from fresh ids. A
            // derived fixture may still replace the player pool afterwards, because its
            // constructor body runs after this.
            UniqueId<World>::Pool() = IdPool();
            UniqueId<entities::Player>::Pool() = IdPool();

            config = std::make_shared<ConfigManager>(nullptr);
            config->CreateState();
            // The configuration text is run as Lua; the empty default runs nothing and still gives
            // LUA_OK.
            EXPECT_EQ(luaL_dostring(config->GetState(), configText.c_str()), LUA_OK);
            worlds = std::make_shared<WorldManager>(nullptr, config, &netGame);
            grid = std::make_shared<Grid>(nullptr, 500);
            scripts = std::make_shared<RecordingScripts>();

            rpc = std::make_shared<rpcs::RPC3>();
            // The plugin and the net game share one NetworkIDManager, so objects registered there
            // can be RPC targets. The net game itself takes id 0, which is the networkId the tests
            // expect on pool-wide messages such as join announcements.
            rpc->SetNetworkIDManager(&ids);
            netGame.SetRpc(rpc);
            netGame.SetNetworkIDManager(&ids);
            netGame.SetNetworkID(0);

            peer = RakNet::RakPeerInterface::GetInstance();
            peer->AttachPlugin(rpc.get());
            peer->SetMaximumIncomingConnections(16);
            // Port 0 lets the system pick a free port; the chosen port is read back below for
            // clients to connect to.
            RakNet::SocketDescriptor descriptor(0, "127.0.0.1");
            EXPECT_EQ(peer->Startup(16, &descriptor, 1), RakNet::RAKNET_STARTED);
            port = peer->GetMyBoundAddress().GetPort();
        }

        ~TestServices() override
        {
            // Waits up to 100 ms for the connections to close, then frees the peer that the
            // constructor created.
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
        void AddBan(const SteamID& steamId) override { bans.push_back(steamId.GetId()); }
        // The manager PoolFixture installs; null until that assignment.
        PlayerManager* GetPlayers() override { return pool; }

        // Runs the peer's receive until the condition holds or time is up.
        bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s)
        {
            // Each round drains every waiting packet before testing the condition, then sleeps 1
            // ms. Plugins such as RPC3 see packets during Receive, so RPCs are handled here too.
            // Only new incoming connections are counted; every other packet is freed unread. The
            // condition is tested once more after the deadline, so one met at the very end still
            // counts.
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
            // The count is taken before connecting, so the wait below ends only after the server
            // has seen this particular connection. Adding a player under its GUID right afterwards
            // relies on that.
            const int before = connections;
            EXPECT_EQ(client->Connect("127.0.0.1", port), ID_CONNECTION_REQUEST_ACCEPTED);
            EXPECT_TRUE(PumpUntil([&] { return connections > before; }));
            return client;
        }

        // The client's GUID as the server knows it.
        RakNet::RakNetGUID GuidOf(const tools::RpcClient& client)
        {
            // Looked up by the client's own bound address, which on loopback is the address the
            // server sees.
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
        // Created in the constructor and destroyed in the destructor.
        RakNet::RakPeerInterface* peer = nullptr;
        unsigned short port = 0;
        // Raised only by PumpUntil, for each new incoming connection it receives.
        int connections = 0;
        // The interval GetSyncUpdate reports; tests may change it before running an update pass.
        uint32_t syncUpdate = 180;
        // The SteamIDs passed to EndAuthSession and AddBan, in call order.
        std::vector<uint64_t> endedSessions;
        std::vector<uint64_t> bans;
        PlayerManager* pool = nullptr;
    };

    // The position defaults to (1, 2, 3); tests look up the grid cell at x 1 and z 3 from it.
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

    // A pool over the test services whose players are real clients on
    // loopback.
    class PoolFixture : public ::testing::Test
    {
    protected:
        // Members are built in declaration order, services first and then the manager over them,
        // so both exist by this point.
        PoolFixture() { services->pool = manager.get(); }

        // Used only to mark the end of what was sent to a client.
        static constexpr uint32_t MarkerRpc = 0x77777777;

        // A connected client and its player.
        struct Joined
        {
            std::unique_ptr<tools::RpcClient> client;
            std::shared_ptr<entities::Player> player;
        };

        // The result may hold a null player if the add is refused; EXPECT_NE records the failure
        // but lets the test go on.
        Joined Join(const std::string& name, uint64_t steamId)
        {
            Joined joined;
            joined.client = services->Connect();
            joined.player = manager->Add(JoinRequest(name, steamId), services->GuidOf(*joined.client));
            EXPECT_NE(joined.player, nullptr);
            return joined;
        }

        // Everything that reaches the client before a marker sent now.
        std::vector<tools::ReceivedMessage> ReceivedBeforeMarker(tools::RpcClient& client)
        {
            RakNet::BitStream empty;
            // Sent after everything already queued for this client, so messages sent before it on
            // that connection are expected to arrive first.
            services->netGame.SendRpcStream(MarkerRpc, empty, services->GuidOf(client));
            std::vector<tools::ReceivedMessage> received;
            // Every message read is kept, the marker included, and the marker is dropped below.
            // After a five-second timeout the function returns whatever arrived before the wait
            // gave up.
            const auto marker = client.WaitFor(
                [&](const tools::ReceivedMessage& message) {
                    received.push_back(message);
                    return message.IsRpc(MarkerRpc);
                },
                5s);
            EXPECT_TRUE(marker.has_value());
            if (marker)
                received.pop_back();
            return received;
        }

        std::vector<tools::ReceivedMessage> ReceivedBeforeMarker(tools::RpcClient& client, uint32_t rpcId)
        {
            return Only(ReceivedBeforeMarker(client), rpcId);
        }

        // Keeps the messages of one RPC id in the order they were received.
        static std::vector<tools::ReceivedMessage> Only(const std::vector<tools::ReceivedMessage>& messages,
            uint32_t rpcId)
        {
            std::vector<tools::ReceivedMessage> kept;
            std::copy_if(messages.begin(), messages.end(), std::back_inserter(kept),
                [&](const tools::ReceivedMessage& message) { return message.IsRpc(rpcId); });
            return kept;
        }

        // Shared, because the manager keeps a pointer to these services.
        std::shared_ptr<TestServices> services = std::make_shared<TestServices>();
        std::unique_ptr<PlayerManager> manager = std::make_unique<PlayerManager>(services);
    };
}
