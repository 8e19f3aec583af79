/*
 * Tests the world manager through a fixture built from configuration text. It covers the default
 * world with id 0 and its settings, creation and id reuse, refused removals, what happens to a
 * removed world's players, and how worlds attached to a script module are removed with it or leave
 * it. Each test builds its manager through Make, which replaces any fixture from an earlier call.
 */
#include "world/WorldManager.h"

#include "scripting/Module.h"
#include "world/Fakes.h"
#include "support/LogCapture.h"
#include "world/Player.h"
#include "world/World.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
    using vesk::World;
    using vesk::WorldManager;

    class WorldManagerTest : public ::testing::Test
    {
    protected:
        // Replaces any fixture from an earlier call, destroying its manager, so each loop case
        // starts fresh. The returned pointer is owned by m_fixture and lives only until the next
        // Make or reset.
        WorldManager* Make(const std::string& configText = "")
        {
            m_fixture = std::make_unique<vesk::test::WorldManagerFixture>(configText);
            return m_fixture->manager.get();
        }

        std::unique_ptr<vesk::test::WorldManagerFixture> m_fixture;
    };

    TEST_F(WorldManagerTest, DefaultWorldIsIdZeroWithTheConfiguredTimeStepAndWeather)
    {
        struct Case
        {
            const char* config;
            float time, step, weather;
        };
        // Each case gives the configuration text and the expected time, time step and weather
        // severity; absent settings give 0, 1 and 0.
        const Case cases[] = {
            {"", 0.0f, 1.0f, 0.0f},
            {"World = {Time = 13.5, TimeStep = 2, WeatherSeverity = 0.25}", 13.5f, 2.0f, 0.25f},
            // Values of another type fall back like absent ones.
            {"World = {Time = '12', TimeStep = true, WeatherSeverity = {}}", 0.0f, 1.0f, 0.0f},
            {"World = {Time = function() return 6 end}", 6.0f, 1.0f, 0.0f},
        };
        for (const auto& c : cases)
        {
            auto manager = Make(c.config);
            auto world = manager->GetDefaultWorld();
            ASSERT_NE(world, nullptr);
            EXPECT_EQ(world->GetId(), 0u);
            EXPECT_TRUE(world->IsDefault());
            EXPECT_EQ(manager->GetWorlds().size(), 1u);
            EXPECT_EQ(manager->GetById(0), world);
            EXPECT_EQ(world->GetTime(), c.time) << c.config;
            EXPECT_EQ(world->GetTimeStep(), c.step) << c.config;
            EXPECT_EQ(world->GetWeatherSeverity(), c.weather) << c.config;
        }
    }

    TEST_F(WorldManagerTest, CreatedWorldsTakeTheSettingsAndReuseTheIdOfARemovedWorld)
    {
        // The first created world gets id 1 and takes the configured time step. After its removal
        // the id is free again, so the next world created gets 1 again.
        auto manager = Make("World = {TimeStep = 3}");
        auto first = manager->CreateWorld();
        EXPECT_EQ(first->GetId(), 1u);
        EXPECT_FALSE(first->IsDefault());
        EXPECT_EQ(first->GetTimeStep(), 3.0f);

        std::weak_ptr<World> removed = first;
        // The test's reference is dropped before Remove, so expired() shows that the manager held
        // the last one.
        first.reset();
        manager->Remove(1);
        EXPECT_TRUE(removed.expired());
        EXPECT_EQ(manager->GetById(1), nullptr);
        EXPECT_EQ(manager->CreateWorld()->GetId(), 1u);
    }

    TEST_F(WorldManagerTest, RefusedRemovalsLogAWarningAndChangeNothing)
    {
        // Ids 0 (the default world), 77 and the largest 32-bit id are refused. Each case expects
        // exactly one warning line and leaves the single default world in place.
        const std::pair<uint32_t, std::string> cases[] = {
            {0, "[warn ] [WorldManager]: Attempting to delete default world.\n"},
            {77, "[warn ] [WorldManager]: Attempting to delete world that does not exist in pool. Id: 77\n"},
            {4294967295u, "[warn ] [WorldManager]: Attempting to delete world that does not exist in pool. Id: 4294967295\n"},
        };
        for (const auto& [id, text] : cases)
        {
            auto manager = Make();
            vesk::test::LogCapture log;
            manager->Remove(id);
            EXPECT_EQ(log.Text(), text);
            EXPECT_EQ(manager->GetWorlds().size(), 1u);
            EXPECT_NE(manager->GetById(0), nullptr);
        }
    }

    TEST_F(WorldManagerTest, RemovedWorldSendsItsPlayersToTheDefaultWorld)
    {
        auto manager = Make("World = {WeatherSeverity = 0.5}");
        auto world = manager->CreateWorld();
        world->SetWeatherSeverity(3.0f);
        // A player with no connection, used only to move between worlds; its weather severity
        // follows the world it is in.
        auto player = std::make_shared<vesk::entities::Player>(nullptr, RakNet::UNASSIGNED_RAKNET_GUID);
        player->SetWorld(world);
        EXPECT_EQ(player->GetWeatherSeverity(), 3.0f);

        // The removed world's player moves to the default world, joins its player set, and takes
        // its weather severity of 0.5 in place of 3.
        world->Remove();
        world.reset();
        EXPECT_EQ(manager->GetById(1), nullptr);
        EXPECT_EQ(player->GetWorld().lock(), manager->GetDefaultWorld());
        EXPECT_EQ(manager->GetDefaultWorld()->GetPlayers().count(player), 1u);
        EXPECT_EQ(player->GetWeatherSeverity(), 0.5f);
    }

    TEST_F(WorldManagerTest, ModuleRemovesTheWorldsItStillOwnsWhenItGoes)
    {
        auto manager = Make();
        auto module = std::make_shared<vesk::Module>();
        auto kept = manager->CreateWorld();
        auto removedEarly = manager->CreateWorld();
        kept->AttachToModule(module);
        removedEarly->AttachToModule(module);
        const uint32_t keptId = kept->GetId();
        // The test's references are dropped, so destroying the module below is what takes the kept
        // world out of the manager.
        kept.reset();

        // Removed by the script first: the module forgets it and does not try
        // a second time.
        removedEarly->Remove();
        removedEarly.reset();
        EXPECT_EQ(module->GetRemovables().size(), 1u);

        vesk::test::LogCapture log;
        // Destroying the module removes the world it still lists, without logging a warning about
        // the one already removed.
        module.reset();
        EXPECT_EQ(log.Text(), "");
        EXPECT_EQ(manager->GetById(keptId), nullptr);
        EXPECT_EQ(manager->GetWorlds().size(), 1u);
    }

    TEST_F(WorldManagerTest, WorldThatGoesFirstLeavesItsModule)
    {
        auto module = std::make_shared<vesk::Module>();
        Make()->CreateWorld()->AttachToModule(module);
        EXPECT_EQ(module->GetRemovables().size(), 1u);
        // Destroying the fixture and its manager takes the remaining world out of the module's
        // list, leaving it empty.
        m_fixture.reset();
        EXPECT_TRUE(module->GetRemovables().empty());
    }
}
