/*
 * Builds a test world around real entity managers and a streamer. The services behind them record
 * RPCs and script events instead of sending or running them. EntityServices resets every UniqueId
 * pool, loads the Lua config text and creates the WorldManager. EntityFixture then owns the
 * checkpoint, static object and vehicle managers, gives the services its vehicle manager and a
 * streamer, and offers helpers that place players and vehicles in the default world. Tests read
 * back, per connection, what was sent through SentTo.
 */
#pragma once

// Checkpoints, static objects and vehicles over services without a network:
// what NetGame sends is recorded, events are recorded, and players are placed
// in the same grid and default world.
#include "world/Fakes.h"
#include "world/PlayerFixture.h"

#include "core/ConfigManager.h"
#include "world/Checkpoint.h"
#include "world/CheckpointManager.h"
#include "world/Grid.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/PlayerServices.h"
#include "world/StaticObject.h"
#include "world/StaticObjectManager.h"
#include "world/Streamer.h"
#include "world/Vehicle.h"
#include "world/VehicleManager.h"
#include "world/WorldManager.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vesk::test
{
    class EntityServices : public PlayerServices
    {
    public:
        explicit EntityServices(const std::string& configText)
        {
            // Each pool gets a fresh IdPool, so ids in a new fixture start over. A second fixture
            // built inside a test resets them for the first one as well.
            UniqueId<World>::Pool() = IdPool();
            UniqueId<entities::Player>::Pool() = IdPool();
            UniqueId<entities::Vehicle>::Pool() = IdPool();
            UniqueId<entities::Checkpoint>::Pool() = IdPool();
            UniqueId<entities::StaticObject>::Pool() = IdPool();
            // The Lua state must exist before the config text runs. A config that fails to load
            // fails the test, but construction still goes on.
            config->CreateState();
            EXPECT_EQ(luaL_dostring(config->GetState(), configText.c_str()), LUA_OK);
            worlds = std::make_shared<WorldManager>(nullptr, config, &sender);
        }

        Server* GetServer() override { return nullptr; }
        ConfigManager* GetConfig() override { return config.get(); }
        ScriptManager* GetScripts() override { return &scripts; }
        std::shared_ptr<World> GetDefaultWorld() override { return worlds->GetDefaultWorld(); }
        // Null until EntityFixture installs its streamer, so the grid cannot be reached while the
        // services are being constructed.
        Grid* GetGrid() override { return streamer ? streamer->GetGrid().get() : nullptr; }
        shared::NetworkableObject* GetNetGame() override { return &sender; }
        uint32_t GetSyncUpdate() override { return 180; }
        void EndAuthSession(const SteamID&) override {}
        PlayerManager* GetPlayers() override { return players; }
        VehicleManager* GetVehicles() override { return vehicles; }
        std::shared_ptr<entities::Player> GetRpcSender() override { return rpcSender; }

        std::shared_ptr<ConfigManager> config = std::make_shared<ConfigManager>(nullptr);
        RecordingSender sender;
        RecordingScripts scripts;
        std::unique_ptr<Streamer> streamer;
        std::shared_ptr<WorldManager> worlds;
        PlayerManager* players = nullptr;
        VehicleManager* vehicles = nullptr;
        std::shared_ptr<entities::Player> rpcSender;
    };

    struct EntityFixture
    {
        explicit EntityFixture(const std::string& configText = "")
            : services(std::make_shared<EntityServices>(configText))
        {
            services->vehicles = &vehicles;
            // Built only after the services hold the vehicle manager, and handed that same
            // manager.
            services->streamer = std::make_unique<Streamer>(nullptr, 500, &vehicles);
        }

        Grid& GetGrid() { return *services->GetGrid(); }
        Streamer& GetStreamer() { return *services->streamer; }

        // A player in the default world and the grid, as the pool adds one.
        std::shared_ptr<entities::Player> AddPlayer(uint64_t guid, const Vector3& position = Vector3::Zero(),
            const std::string& name = "Player")
        {
            auto player = std::make_shared<entities::Player>(services.get(), RakNet::RakNetGUID(guid), SteamID(guid),
                name);
            player->StorePosition(position);
            player->SetWorld(services->GetDefaultWorld());
            GetGrid().AddPlayer(player);
            return player;
        }

        std::shared_ptr<entities::Vehicle> AddVehicle(const Vector3& position = Vector3::Zero(), uint32_t model = 5)
        {
            packets::VehicleCreateInfo info;
            info.modelId = model;
            info.position = position;
            info.angle = Eigen::Quaternionf::Identity();
            // Create fires the spawn event before SetWorld runs, so scripts see the vehicle
            // without a world.
            auto vehicle = vehicles.Create(info);
            vehicle->SetWorld(services->GetDefaultWorld());
            return vehicle;
        }

        // The ids of the RPCs NetGame sent to the connection, in order.
        std::vector<uint32_t> SentTo(uint64_t guid) const
        {
            std::vector<uint32_t> ids;
            // Keeps only the records for this guid, in sending order; other connections' RPCs are
            // skipped.
            for (const auto& sent : services->sender.sent)
            {
                if (sent.guid == guid)
                    ids.push_back(sent.id);
            }
            return ids;
        }

        // Declared first because members are initialised in declaration order. The three managers
        // below take services in their initialisers and would otherwise receive an empty pointer.
        std::shared_ptr<EntityServices> services;
        CheckpointManager checkpoints{services};
        StaticObjectManager staticObjects{services};
        VehicleManager vehicles{services};
    };
}
