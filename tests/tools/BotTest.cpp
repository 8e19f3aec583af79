// One load bot against the real server binary, and the paths the bots walk.
#include "lib/Bot.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono_literals;
using vesk::Vector3;
using vesk::loadbot::Bot;
using vesk::loadbot::BotSettings;
using vesk::loadbot::Clock;
using vesk::loadbot::Path;
using vesk::loadbot::PathSettings;

namespace
{
    // The fixture supplies the dir, port and server members and the Start call the tests below
    // use.
    class BotProcess : public vesk::test::LoopbackServerTest
    {
    protected:
        // Polls the bot until the condition holds or the deadline passes.
        bool PollBotUntil(Bot& bot, const std::function<bool()>& condition)
        {
            // The bot only reads the server's replies when polled, so each check first polls it
            // with the current time; without that the condition could never change while PollUntil
            // waits out its deadline.
            return vesk::test::PollUntil([&] {
                bot.Poll(Clock::now());
                return condition();
            });
        }
    };

    // The OnFoot function is evaluated again after the join: writing onfoot.txt later changes the
    // rate the bot holds without a restart.
    TEST_F(BotProcess, TheBotSyncsAtTheInitRateAndFollowsTheServersChanges)
    {
        // The on-foot rate is what onfoot.txt says, else the default.
        Start(R"(SyncRates = { OnFoot = function()
            local file = io.open("onfoot.txt", "r")
            if file == nil then return 120 end
            local value = tonumber(file:read("*a")) file:close()
            return value
        end })");
        // Only the port is set; every other bot setting keeps its default.
        BotSettings settings;
        settings.port = port;
        // Index 0 is the bot the server logs as bot0 below.
        Bot bot(settings, 0);
        bot.StartAt(Clock::now());
        ASSERT_TRUE(PollBotUntil(bot, [&] { return bot.GetState() == Bot::State::Joined; })) << bot.GetFailure();
        // No onfoot.txt exists yet, so the script's fallback of 120 is what the bot got at its
        // join.
        EXPECT_EQ(bot.GetSyncRateMs(), 120u);
        EXPECT_TRUE(server->WaitForOutput("bot0 joined the server")) << server->Output();

        // Written only after the join, so the 120 above came from the fallback and this 40 can
        // only arrive as a later change.
        dir.WriteFile("onfoot.txt", "40");
        EXPECT_TRUE(PollBotUntil(bot, [&] { return bot.GetSyncRateMs() == 40; })) << bot.GetSyncRateMs();
        EXPECT_EQ(bot.GetState(), Bot::State::Joined);
        bot.Disconnect(Clock::now());
        EXPECT_TRUE(server->WaitForOutput("bot0 left the server")) << server->Output();
    }

    // Both shapes, 20 bot indices each, sampled every 0.37 s over a minute, so about 163 times per
    // bot.
    TEST(BotPath, BotsStayInTheirAreaAndMoveAtTheirSpeed)
    {
        for (PathSettings::Shape shape : {PathSettings::Shape::Circle, PathSettings::Shape::Line})
        {
            PathSettings settings;
            settings.shape = shape;
            settings.spread = 50.0f;
            settings.radius = 10.0f;
            settings.speed = 4.0f;
            for (uint32_t index = 0; index < 20; ++index)
            {
                const Path path(settings, index);
                for (double t = 0; t < 60; t += 0.37)
                {
                    SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << " bot " << index
                                                    << " at " << t);
                    const Vector3 position = path.PositionAt(t);
                    EXPECT_EQ(position.y(), 0.0f);
                    // A bot stays within spread plus radius of the origin, here 50 + 10 = 60, with
                    // 0.01 of float slack.
                    EXPECT_LE(position.norm(), settings.spread + settings.radius + 0.01f);
                    EXPECT_NEAR(path.VelocityAt(t).norm(), settings.speed, 0.01f);
                    // A step never covers more ground than the speed allows;
                    // on a circle it goes where the velocity points.
                    const double dt = 0.01;
                    // Over dt = 0.01 at speed 4 a step may be at most 0.04, plus 0.001 of slack; a
                    // chord is never longer than its arc, so a curving path passes too.
                    const Vector3 step = path.PositionAt(t + dt) - position;
                    EXPECT_LE(step.norm(), settings.speed * dt + 0.001);
                    // Only a circle is checked for direction; a line gets just the length bound.
                    if (shape == PathSettings::Shape::Circle)
                        EXPECT_GT(step.dot(path.VelocityAt(t)), 0.0f);
                }
            }
        }
    }

    // With radius 0 the position at 0 and at 17.5 must be equal and the velocity zero; index 3 and
    // the other defaults are arbitrary.
    TEST(BotPath, AZeroRadiusStandsStill)
    {
        PathSettings settings;
        settings.radius = 0.0f;
        const Path path(settings, 3);
        EXPECT_EQ(path.PositionAt(0), path.PositionAt(17.5));
        EXPECT_EQ(path.VelocityAt(4), Vector3::Zero());
    }
}
