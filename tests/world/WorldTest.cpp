/*
 * Checks World's clock, weather and the messages it sends to players. The first tests drive a
 * World built with two null arguments directly. They check that time moves by its step per minute
 * of Tick time and wraps into 0..24, and that each player put in through SetWorld copies the
 * world's weather severity. The later tests use WorldManagerFixture with a RecordingSender to
 * check which guids receive weather and time messages, their ids and their byte layout built with
 * ExpectedBits, and the periodic sync driven by Tick. Every test reads Tick times as Timer::Now
 * plus multiples of Second.
 */
#include "world/World.h"

#include "shared/Timer.h"
#include "world/Fakes.h"
#include "world/Player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <vector>

namespace
{
    using vesk::World;
    using vesk::entities::ObjectType;
    using vesk::entities::Player;

    // One second in the units Timer::Now and World::Tick use, as every case here adds multiples of
    // it to a Timer::Now reading.
    constexpr int64_t Second = 10000000;

    // Time moves by step per minute of elapsed Tick time and is brought back into 0..24 by
    // snapping to the far end, not by carrying the remainder. Traces: 10 + 1·(60 s/60) = 11; 12 +
    // 60·(1/60) = 13; 6 + 0.5·2 = 7; 23.99 + 1/60 ≈ 24.0067 becomes 0; 0.001 − 1/60 falls below 0
    // and becomes 24.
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
            // A fresh world for each case, so no case inherits another's last tick; null arguments
            // suffice because no player or sender takes part.
            World world(nullptr, nullptr);
            const int64_t start = vesk::Timer::Now();
            // The first tick sets the reference time, so the second tick's elapsed span is exactly
            // c.seconds, and the time and step set in between apply over all of it.
            world.Tick(start);
            world.SetTime(c.time);
            world.SetTimeStep(c.step);
            world.Tick(start + static_cast<int64_t>(c.seconds * Second));
            EXPECT_NEAR(world.GetTime(), c.expected, 1e-4) << c.time << " " << c.step << " " << c.seconds;
        }
    }

    // Ten 1 s ticks at 6 per minute each add 0.1, giving 1.0; had each tick been measured from the
    // first one the total would be 0.1 + 0.2 + … + 1.0 = 5.5.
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
        // Measured from the backwards tick at start rather than from start + 10 s, these 10 s add
        // another 1.0, giving 2.0.
        world.Tick(start + 10 * Second);
        EXPECT_NEAR(world.GetTime(), 2.0f, 1e-4);
    }

    // SetWorld both puts the player into the world's player set and copies the current severity.
    // Later changes reach players still in the set, while a player that left keeps the last value
    // it got.
    TEST(World, PlayersTakeTheWorldsWeatherWhenTheyEnterAndWhenItChanges)
    {
        auto world = std::make_shared<World>(nullptr, nullptr);
        world->SetWeatherSeverity(0.75f);

        auto player = std::make_shared<Player>(nullptr, RakNet::UNASSIGNED_RAKNET_GUID);
        player->SetWorld(world);
        EXPECT_EQ(player->GetWeatherSeverity(), 0.75f);
        EXPECT_EQ(world->GetPlayers().count(player), 1u);

        world->SetWeatherSeverity(2.0f);
        EXPECT_EQ(player->GetWeatherSeverity(), 2.0f);
        EXPECT_EQ(world->GetWeatherSeverity(), 2.0f);

        // After leaving, the world no longer updates this player, so 3.0 never reaches it.
        player->LeaveWorld();
        world->SetWeatherSeverity(3.0f);
        EXPECT_EQ(player->GetWeatherSeverity(), 2.0f);
    }
}

namespace
{
    using vesk::test::ExpectedBits;
    using vesk::test::MakePlayer;
    using vesk::test::RecordingSender;
    using vesk::test::SenderServices;
    using vesk::test::WorldManagerFixture;

    // The expected body of a time message: the time, then the step, each as a 32-bit float.
    std::vector<uint8_t> TimeSyncBytes(float time, float step) { return ExpectedBits().F32(time).F32(step).Bytes(); }

    // Collects the recipient of every recorded message, checking that each carries the one id the
    // time checks expect. Sorting makes the comparison independent of send order.
    std::vector<uint64_t> Recipients(const RecordingSender& sender)
    {
        std::vector<uint64_t> guids;
        for (const auto& sent : sender.sent)
        {
            EXPECT_EQ(sent.id, 0x10DA7F8Au);
            guids.push_back(sent.guid);
        }
        std::sort(guids.begin(), guids.end());
        return guids;
    }

    // The newcomer gets the weather first, then the time. The configured severity 3.75 goes out
    // truncated to 3, while the player itself keeps 3.75.
    TEST(WorldTimeSync, EnteringPlayerAloneIsSentTheWeatherThenTheTimeBeforeItIsListed)
    {
        RecordingSender sender;
        SenderServices services(&sender);
        WorldManagerFixture fixture("World = {Time = 7, TimeStep = 2, WeatherSeverity = 3.75}", &sender);
        auto world = fixture.manager->GetDefaultWorld();
        auto present = MakePlayer(1, &services);
        present->SetWorld(world);
        // Clearing here leaves only what the newcomer's entry causes.
        sender.sent.clear();

        auto newcomer = MakePlayer(2, &services);
        newcomer->SetWorld(world);
        // Beside the world change that goes to everyone.
        auto toNewcomer = [&] {
            std::vector<RecordingSender::Sent> sent;
            std::copy_if(sender.sent.begin(), sender.sent.end(), std::back_inserter(sent),
                         [](const RecordingSender::Sent& s) { return s.guid == 2u; });
            sender.sent.clear();
            return sent;
        };
        // toNewcomer keeps only the messages to guid 2 and clears the record, so the second call
        // sees only what the re-entry sends.
        const auto first = toNewcomer();
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0].id, 0x5FE1D2B4u);
        EXPECT_EQ(first[0].bytes, ExpectedBits().U32(3).Bytes());
        EXPECT_EQ(first[1].id, 0x10DA7F8Au);
        EXPECT_EQ(first[1].bytes, TimeSyncBytes(7.0f, 2.0f));
        EXPECT_EQ(newcomer->GetWeatherSeverity(), 3.75f);

        // Entering the world it is already in sends both again.
        newcomer->SetWorld(world);
        const auto again = toNewcomer();
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again[0].id, 0x5FE1D2B4u);
        EXPECT_EQ(again[1].id, 0x10DA7F8Au);
    }

    // Each case sets the severity and expects one message to each of players 10 and 11, never to
    // 12 in the other world: 2.9 → 2, 0.5 → 0, −1 → 0, 1e10 above the u32 range → 0xFFFFFFFF, NaN
    // → 0.
    TEST(WorldWeather, SetterSendsTheWeatherToEveryPlayerOfTheWorldOnly)
    {
        RecordingSender sender;
        SenderServices services(&sender);
        WorldManagerFixture fixture("", &sender);
        auto world = fixture.manager->GetDefaultWorld();
        auto other = fixture.manager->CreateWorld();
        auto a = MakePlayer(10, &services);
        auto b = MakePlayer(11, &services);
        auto elsewhere = MakePlayer(12, &services);
        a->SetWorld(world);
        b->SetWorld(world);
        elsewhere->SetWorld(other);

        // Truncated toward zero on the wire; what a u32 cannot hold saturates.
        const struct
        {
            float severity;
            uint32_t wire;
        } cases[] = {{2.9f, 2}, {0.5f, 0}, {-1.0f, 0}, {1e10f, 0xFFFFFFFFu},
                     {std::numeric_limits<float>::quiet_NaN(), 0}};
        for (const auto& c : cases)
        {
            sender.sent.clear();
            world->SetWeatherSeverity(c.severity);
            std::vector<uint64_t> guids;
            for (const auto& sent : sender.sent)
            {
                EXPECT_EQ(sent.id, 0x5FE1D2B4u);
                EXPECT_EQ(sent.bytes, ExpectedBits().U32(c.wire).Bytes()) << c.severity;
                guids.push_back(sent.guid);
            }
            std::sort(guids.begin(), guids.end());
            EXPECT_EQ(guids, (std::vector<uint64_t>{10, 11})) << c.severity;
        }
    }

    // Player 13 enters and is then destroyed, and player 12 is in another world. Each setter must
    // reach only 10 and 11, so a destroyed player drops out of the recipients.
    TEST(WorldTimeSync, SettersSendTheTimeToEveryPlayerOfTheWorldOnly)
    {
        RecordingSender sender;
        WorldManagerFixture fixture("", &sender);
        auto world = fixture.manager->GetDefaultWorld();
        auto other = fixture.manager->CreateWorld();
        auto a = MakePlayer(10);
        auto b = MakePlayer(11);
        auto elsewhere = MakePlayer(12);
        auto gone = MakePlayer(13);
        for (const auto& player : {a, b, gone})
            player->SetWorld(world);
        elsewhere->SetWorld(other);
        gone.reset();

        sender.sent.clear();
        world->SetTime(20.0f);
        EXPECT_EQ(Recipients(sender), (std::vector<uint64_t>{10, 11}));
        // With an empty configuration the step is 1 until it is set, so this message carries 20
        // and 1. The step setter below keeps the time at 20 and sends the new step.
        EXPECT_EQ(sender.sent[0].bytes, TimeSyncBytes(20.0f, 1.0f));

        sender.sent.clear();
        world->SetTimeStep(-4.0f);
        EXPECT_EQ(Recipients(sender), (std::vector<uint64_t>{10, 11}));
        EXPECT_EQ(sender.sent[0].bytes, TimeSyncBytes(20.0f, -4.0f));
    }

    // before and after bracket the world's creation, so before + 30 s − 1 is surely early and
    // after + 30 s surely due, whatever the exact instant of creation.
    TEST(WorldTimeSync, TicksSendTheTimeEveryThirtySecondsFromTheWorldsCreation)
    {
        RecordingSender sender;
        WorldManagerFixture fixture("", &sender);
        const int64_t before = vesk::Timer::Now();
        auto world = fixture.manager->CreateWorld();
        const int64_t after = vesk::Timer::Now();
        auto player = MakePlayer(1);
        player->SetWorld(world);
        sender.sent.clear();

        struct Step
        {
            int64_t at;
            bool sent;
        };
        // Ticks between syncs send nothing (45 s, and 60 s less one unit); at 60 s the next sync
        // is due, 30 s after the one at 30 s.
        const Step steps[] = {
            {before + 30 * Second - 1, false},
            {after + 30 * Second, true},
            {after + 45 * Second, false},
            {after + 60 * Second - 1, false},
            {after + 60 * Second, true},
            // The wall clock set back: the next sync comes 30 s after the new
            // reading instead of once the clock has caught up.
            {after, false},
            {after + 29 * Second, false},
            {after + 30 * Second, true},
        };
        for (const auto& step : steps)
        {
            sender.sent.clear();
            world->Tick(step.at);
            // On failure, prints the step's offset from creation in whole seconds.
            EXPECT_EQ(sender.sent.size(), step.sent ? 1u : 0u) << (step.at - after) / Second;
        }
    }
}
