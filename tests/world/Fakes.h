/*
 * Provides test doubles and helpers for the world tests. FakeEntity stands in for any streamable
 * type and keeps, in order, every viewer it was streamed in to or out of. It holds those viewers
 * by shared pointer, which keeps them alive until the lists are cleared. RecordingSender stores
 * each RPC's id, target guid and argument bytes instead of sending, and SenderServices hands only
 * that sender to players, returning null for the other services. WorldManagerFixture resets the
 * world id pool, runs the given config text in a new config state, and only then builds the
 * WorldManager.
 */
#pragma once

#include "core/ConfigManager.h"
#include "net/ExpectedBits.h"
#include "net/NetworkableObject.h"
#include "world/Player.h"
#include "world/PlayerServices.h"
#include "world/StreamableObject.h"
#include "world/UniqueId.h"
#include "world/World.h"
#include "world/WorldManager.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <memory>
#include <string>
#include <vector>

namespace vesk::test
{
    // An entity of any type that records who it was streamed in to and out of.
    class FakeEntity : public entities::StreamableObject
    {
    public:
        // Defaults to None for tests that need no particular type.
        explicit FakeEntity(entities::ObjectType type = entities::ObjectType::None) : m_type(type) {}

        // Holding the viewer here keeps it alive for as long as the list keeps it.
        void StreamIn(const std::shared_ptr<StreamableObject>& viewer) override { streamedIn.push_back(viewer); }
        void StreamOut(const std::shared_ptr<StreamableObject>& viewer) override { streamedOut.push_back(viewer); }
        entities::ObjectType GetObjectType() const override { return m_type; }

        std::vector<std::shared_ptr<StreamableObject>> streamedIn;
        std::vector<std::shared_ptr<StreamableObject>> streamedOut;

    private:
        entities::ObjectType m_type;
    };

    inline std::shared_ptr<FakeEntity> MakeEntity(entities::ObjectType type = entities::ObjectType::None)
    {
        return std::make_shared<FakeEntity>(type);
    }

    // With no services, the player has nothing to send through.
    inline std::shared_ptr<entities::Player> MakePlayer(uint64_t guid, PlayerServices* services = nullptr)
    {
        return std::make_shared<entities::Player>(services, RakNet::RakNetGUID(guid));
    }

    // Records the RPCs it is asked to send instead of sending them.
    class RecordingSender : public shared::NetworkableObject
    {
    public:
        struct Sent
        {
            uint32_t id;
            uint64_t guid;
            std::vector<uint8_t> bytes;
        };

        // Always reports success, so callers never take their failed-send path.
        bool SendRpcStream(uint32_t id, RakNet::BitStream& arguments, RakNet::RakNetGUID target) override
        {
            // target.g is the guid's 64-bit value, which the tests compare with plain integers.
            sent.push_back({id, target.g, BytesOf(arguments)});
            return true;
        }

        std::vector<Sent> sent;
    };

    // Services that give players nothing but a sender for their RPCs.
    class SenderServices : public PlayerServices
    {
    public:
        explicit SenderServices(shared::NetworkableObject* sender) : m_sender(sender) {}

        Server* GetServer() override { return nullptr; }
        ConfigManager* GetConfig() override { return nullptr; }
        ScriptManager* GetScripts() override { return nullptr; }
        std::shared_ptr<World> GetDefaultWorld() override { return nullptr; }
        Grid* GetGrid() override { return nullptr; }
        shared::NetworkableObject* GetNetGame() override { return m_sender; }
        uint32_t GetSyncUpdate() override { return 180; }
        void EndAuthSession(const SteamID&) override {}

    private:
        shared::NetworkableObject* m_sender;
    };

    // A world manager over a configuration holding the given config.lua text,
    // with the world ids of a fresh process.
    struct WorldManagerFixture
    {
        explicit WorldManagerFixture(const std::string& configText = "", shared::NetworkableObject* sender = nullptr)
        {
            // Reset before the manager is built, so world ids start as in a fresh process rather
            // than where an earlier test left them.
            UniqueId<World>::Pool() = IdPool();
            config->CreateState();
            // An empty string runs as an empty chunk and returns LUA_OK.
            EXPECT_EQ(luaL_dostring(config->GetState(), configText.c_str()), LUA_OK);
            manager = std::make_unique<WorldManager>(nullptr, config, sender);
        }

        // Member initialization runs before the constructor body, which uses the config.
        std::shared_ptr<ConfigManager> config = std::make_shared<ConfigManager>(nullptr);
        std::unique_ptr<WorldManager> manager;
    };
}
