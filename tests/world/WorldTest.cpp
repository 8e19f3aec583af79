#include "world/World.h"

#include "shared/Timer.h"
#include "world/Fakes.h"
#include "world/Player.h"

#include <gtest/gtest.h>

namespace
{
    using vesk::World;
    using vesk::entities::ObjectType;
    using vesk::entities::Player;

    constexpr int64_t Second = 10000000;

    TEST(World, TimeAdvancesByItsStepPerMinuteAndWrapsWithoutCarry)
    {
        struct Case
        {
            float time;
            float step;
            double seconds;
            float expected;
        };
        const Case cases[] = {
            {10.0f, 1.0f, 60.0, 11.0f},
            {12.0f, 60.0f, 1.0, 13.0f},
            {6.0f, 0.5f, 120.0, 7.0f},
            {23.99f, 1.0f, 1.0, 0.0f},   // 24.0067 wraps to 0, not 0.0067
            {0.001f, -1.0f, 1.0, 24.0f}, // below 0 gives 24
            {5.0f, -1.0f, 60.0, 4.0f},
            {24.0f, 0.0f, 1.0, 24.0f},   // exactly 24 stays
            {5.0f, 1.0f, 0.0, 5.0f},     // no time passed
            {5.0f, 1.0f, -30.0, 5.0f},   // the clock went back
            {30.0f, 0.0f, 1.0, 0.0f},    // set out of range, brought back by a tick
        };
        for (const auto& c : cases)
        {
            World world(nullptr, nullptr);
            const int64_t start = vesk::Timer::Now();
            world.Tick(start);
            world.SetTime(c.time);
            world.SetTimeStep(c.step);
            world.Tick(start + static_cast<int64_t>(c.seconds * Second));
            EXPECT_NEAR(world.GetTime(), c.expected, 1e-4) << c.time << " " << c.step << " " << c.seconds;
        }
    }

    TEST(World, ClockStepsAreMeasuredFromTheLatestTick)
    {
        World world(nullptr, nullptr);
        const int64_t start = vesk::Timer::Now();
        world.Tick(start);
        world.SetTime(0.0f);
        world.SetTimeStep(6.0f);
        for (int i = 1; i <= 10; ++i)
            world.Tick(start + i * Second);
        EXPECT_NEAR(world.GetTime(), 1.0f, 1e-4);

        // A clock that went back counts from where it now is.
        world.Tick(start);
        world.Tick(start + 10 * Second);
        EXPECT_NEAR(world.GetTime(), 2.0f, 1e-4);
    }

    TEST(World, PlayersTakeTheWorldsWeatherWhenTheyEnterAndWhenItChanges)
    {
        World world(nullptr, nullptr);
        auto self = std::shared_ptr<World>(&world, [](World*) {});
        world.SetWeatherSeverity(0.75f);

        auto player = std::make_shared<Player>(nullptr, RakNet::UNASSIGNED_RAKNET_GUID);
        player->SetWorld(self);
        EXPECT_EQ(player->GetWeatherSeverity(), 0.75f);
        EXPECT_EQ(world.GetPlayers().count(player), 1u);

        world.SetWeatherSeverity(2.0f);
        EXPECT_EQ(player->GetWeatherSeverity(), 2.0f);
        EXPECT_EQ(world.GetWeatherSeverity(), 2.0f);

        player->LeaveWorld();
        world.SetWeatherSeverity(3.0f);
        EXPECT_EQ(player->GetWeatherSeverity(), 2.0f);
    }
}
