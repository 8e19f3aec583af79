// vesk-loadbot against the real server binary over loopback: a handful of
// bots spread over worker processes join, see each other and receive each
// other's movement. Bounded: the run ends once every bot has seen the others,
// or at its own deadline.
#include "lib/LoadStats.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace
{
    using Fields = std::map<std::string, double>;

    // The fixture supplies the dir, port and server members and the Start and Count calls the
    // tests use.
    class LoadBotProcess : public vesk::test::LoopbackServerTest
    {
    protected:
        // Runs the load bot to its end; the report file's lines by tag.
        std::multimap<std::string, Fields> RunLoadBot(std::vector<std::string> args, int expectedExit = 0)
        {
            // The report lies in the test's temp folder, so it goes when the folder is removed.
            const std::string report = dir.Path() + "/report.txt";
            // Port and report go after the caller's arguments, so every run targets this server
            // and writes where the test reads.
            args.insert(args.end(), {"--port", std::to_string(port), "--report", report});
            vesk::test::ServerProcess loadbot(dir.Path(), args, vesk::test::kLoadBotBinary);
            // 90 s is longer than the 60 s --duration used below, so the tool's own deadline ends
            // a slow run before this wait gives up.
            EXPECT_EQ(loadbot.WaitForExit(90s), expectedExit) << loadbot.Output();
            std::multimap<std::string, Fields> lines;
            std::ifstream in(report);
            // Lines ParseFields refuses are skipped; the multimap keeps repeated tags, such as one
            // bot line per bot.
            for (std::string line; std::getline(in, line);)
            {
                if (auto parsed = vesk::tools::ParseFields(line))
                    lines.emplace(parsed->first, parsed->second);
            }
            return lines;
        }

        // Every field set carrying the tag, in the multimap's order; empty when the tag never
        // appeared.
        static std::vector<Fields> All(const std::multimap<std::string, Fields>& lines, const std::string& tag)
        {
            std::vector<Fields> found;
            for (auto [at, end] = lines.equal_range(tag); at != end; ++at)
                found.push_back(at->second);
            return found;
        }
    };

    TEST_F(LoadBotProcess, BotsOverSeveralProcessesJoinSeeEachOtherAndReceiveEachOthersUpdates)
    {
        Start();
        // Five bots at two per process need ceil(5 / 2) = 3 processes; --server-pid lets the tool
        // measure the server and write the server line checked below.
        const auto lines = RunLoadBot({"--bots", "5", "--per-process", "2", "--until", "updates", "--duration", "60",
            "--spread", "0", "--radius", "5", "--server-pid", std::to_string(server->Pid())});

        const std::vector<Fields> summary = All(lines, "summary");
        ASSERT_EQ(summary.size(), 1u);
        EXPECT_EQ(summary[0].at("processes"), 3);
        EXPECT_EQ(summary[0].at("joined"), 5);
        EXPECT_EQ(summary[0].at("satisfied"), 1);

        const std::vector<Fields> bots = All(lines, "bot");
        // One bot line per bot, whichever process ran it.
        ASSERT_EQ(bots.size(), 5u);
        for (const Fields& bot : bots)
        {
            SCOPED_TRACE(bot.at("index"));
            EXPECT_EQ(bot.at("joined"), 1);
            // 120 is the rate this server, started without extra config lines, hands out.
            EXPECT_EQ(bot.at("sync_rate_ms"), 120);
            // Each bot sees the other four, never itself: 5 - 1 = 4.
            EXPECT_EQ(bot.at("seen_joined"), 4);
            EXPECT_EQ(bot.at("seen_spawned"), 4);
            EXPECT_EQ(bot.at("seen_updated"), 4);
            EXPECT_EQ(bot.at("malformed_updates"), 0);
        }
        EXPECT_EQ(All(lines, "process").size(), 3u);

        const std::vector<Fields> measured = All(lines, "server");
        ASSERT_EQ(measured.size(), 1u);
        EXPECT_GT(measured[0].at("rss_kb"), 0);
        // The joins are logged by the time the tool has ended, but the leaves can still be on
        // their way, so those are polled.
        EXPECT_EQ(Count("joined the server"), 5u);
        EXPECT_TRUE(vesk::test::PollUntil([&] { return Count("left the server") == 5; })) << server->Output();
    }

    // A run in which every bot is refused ends with exit code 1 and names the
    // refusal.
    TEST_F(LoadBotProcess, RefusedBotsAreReportedWithTheirReason)
    {
        // bans.txt holds one platform id and the server demands a password, so each case is
        // refused for exactly one of the two reasons.
        dir.WriteFile("bans.txt", "76561198000000000\n");
        Start("Server.Password = 'letmein'");
        struct Case
        {
            const char* what;
            std::vector<std::string> args;
            const char* reason;
        };
        // Each refusal is checked for full bots and for --thin ones.
        const Case cases[] = {
            {"no password", {}, "invalid password"},
            {"banned platform id", {"--password", "letmein"}, "ban notice"},
            {"thin, no password", {"--thin"}, "invalid password"},
            {"thin, banned platform id", {"--thin", "--password", "letmein"}, "ban notice"},
        };
        for (const Case& c : cases)
        {
            // No report is read here, so the tool is run directly with the port rather than
            // through RunLoadBot.
            std::vector<std::string> args = {"--bots", "1", "--duration", "30", "--port", std::to_string(port)};
            args.insert(args.end(), c.args.begin(), c.args.end());
            vesk::test::ServerProcess loadbot(dir.Path(), args, vesk::test::kLoadBotBinary);
            // 50 s is longer than the 30 s --duration, so a bot that never hears back still ends
            // before this wait does.
            EXPECT_EQ(loadbot.WaitForExit(50s), 1) << c.what << loadbot.Output();
            // The refusal must show in the tool's output, counted once for the one bot.
            EXPECT_NE(loadbot.Output().find(std::string("failed: 1 x ") + c.reason), std::string::npos)
                << c.what << loadbot.Output();
        }
    }
}
