// Thin bots (the datagram layer spoken by the bot itself) against the real
// server binary, beside a bot on the network library's own peer: every thin
// bot joins, is never timed out and counts what the full bot counts.
#include "lib/Bot.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using vesk::loadbot::Bot;
using vesk::loadbot::BotSettings;
using vesk::loadbot::Clock;

namespace
{
    using Fields = std::map<std::string, double>;

    Fields ReportOf(const Bot& bot)
    {
        Fields fields;
        for (const auto& [key, value] : bot.Report())
            fields[key] = value;
        return fields;
    }

    class ThinBotProcess : public vesk::test::LoopbackServerTest
    {
    protected:
        void PollAll(Clock::time_point now)
        {
            for (auto& bot : bots)
                bot->Poll(now);
        }

        bool PollAllUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
        {
            return vesk::test::PollUntil(
                [&] {
                    PollAll(Clock::now());
                    return condition();
                },
                timeout);
        }

        std::vector<std::unique_ptr<Bot>> bots;
    };

    TEST_F(ThinBotProcess, ThinBotsJoinStayConnectedAndCountTheUpdateEntriesAFullBotCounts)
    {
        // A server that drops a connection after a second without an
        // acknowledgement: a run several times as long shows the thin bots
        // acknowledge what it sends.
        Start("Server.Timeout = 1000");
        BotSettings settings;
        settings.port = port;
        settings.path.spread = 0;
        settings.path.radius = 5;
        constexpr std::size_t BotCount = 4;
        for (uint32_t index = 0; index < BotCount; ++index)
        {
            // Bot 0 on the library's peer, the others thin.
            settings.thin = index != 0;
            bots.push_back(std::make_unique<Bot>(settings, index));
            bots.back()->StartAt(Clock::now());
        }
        ASSERT_TRUE(PollAllUntil([&] {
            return std::all_of(bots.begin(), bots.end(), [](const auto& bot) { return bot->HasSeen(BotCount - 1, true); });
        })) << server->Output();

        // The window: four seconds of syncs and updates.
        for (auto& bot : bots)
            bot->Mark(Clock::now());
        const Clock::time_point end = Clock::now() + 4s;
        PollAllUntil([&] { return Clock::now() >= end; });
        for (auto& bot : bots)
            bot->Stop(Clock::now());

        const Fields full = ReportOf(*bots[0]);
        EXPECT_GT(full.at("entries"), 0);
        for (const auto& bot : bots)
        {
            SCOPED_TRACE(bot->GetIndex());
            EXPECT_EQ(bot->GetState(), Bot::State::Joined) << bot->GetFailure();
            const Fields report = ReportOf(*bot);
            EXPECT_EQ(report.at("seen_joined"), BotCount - 1);
            EXPECT_EQ(report.at("seen_spawned"), BotCount - 1);
            EXPECT_EQ(report.at("seen_updated"), BotCount - 1);
            EXPECT_EQ(report.at("malformed_updates"), 0);
            EXPECT_EQ(report.at("quits"), 0);
            // Every bot receives an update each pass, holding every other
            // bot's latest sync: the same counts but for a pass at either
            // end of the window.
            EXPECT_NEAR(report.at("updates"), full.at("updates"), full.at("updates") * 0.1);
            EXPECT_NEAR(report.at("entries"), full.at("entries"), full.at("entries") * 0.1);
            EXPECT_NEAR(report.at("onfoot_entries"), report.at("entries"), 0);
            EXPECT_GT(report.at("wire_bytes_per_s"), report.at("received_bytes_per_s"));
        }
        EXPECT_EQ(Count("left the server"), 0u) << server->Output();

        for (auto& bot : bots)
            bot->Disconnect(Clock::now());
        EXPECT_TRUE(vesk::test::PollUntil([&] {
            return std::none_of(bots.begin(), bots.end(), [](const auto& bot) { return bot->IsClosing(Clock::now()); });
        }));
        EXPECT_TRUE(vesk::test::PollUntil([&] { return Count("left the server") == bots.size(); })) << server->Output();
    }
}
