// Modules in the real server binary whose calls nest deeper than the
// process's stack allows: through coroutines, string.gsub callbacks, events
// between modules and SQL:Query. The call that goes too deep fails in its
// module, and the server runs on.
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

namespace
{
    using namespace std::chrono_literals;

    const std::string tooDeep = "C stack overflow: calls nested too deep";

    // Replaces every $NAME in text by its value.
    std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
    {
        for (const auto& [name, value] : values)
            text = std::regex_replace(text, std::regex("\\$" + name), value);
        return text;
    }

    // The number printed after what, or -1.
    int NumberAfter(const std::string& output, const std::string& what)
    {
        std::smatch match;
        if (!std::regex_search(output, match, std::regex(what + " ([0-9]+)")))
            return -1;
        return std::stoi(match[1]);
    }

    class NestingProcess : public vesk::test::LoopbackServerTest
    {
    protected:
        // The server answers a module's console command after the dive, and
        // exactly one call was refused, in the module named.
        void ExpectOneRefusalIn(const std::string& module, const std::string& event)
        {
            server->WriteLine("ping");
            ASSERT_TRUE(server->WaitForOutput("pong")) << server->Output();
            EXPECT_EQ(Count(tooDeep), 1u) << server->Output();
            EXPECT_EQ(Count("Lua error in module " + module + " when running event " + event + ": "), 1u)
                << server->Output();
        }
    };

    // Each hop fires an event from a coroutine inside nested string.gsub
    // callbacks: the coroutine and every module count their C nesting afresh.
    const char* const divingModule = R"lua(
local hops, armed = 0, false
local function dive(level)
  if level == 0 then
    hops = hops + 1
    Events:Fire('Dive')
  else
    string.gsub('x', 'x', function() dive(level - 1) end)
  end
end
Events:Subscribe('Dive', function() coroutine.wrap(function() dive($DEPTH) end)() end)
local function start()
  hops = 0
  Events:Fire('Dive')
  print('dive ended after ' .. hops)
end
Events:Subscribe('PreTick', function() if armed then armed = false start() end end)
Console:Subscribe('dive', function() if '$TRIGGER' == 'console' then start() else armed = true end end)
Console:Subscribe('ping', function() print('pong') end)
)lua";

    struct DiveCase
    {
        const char* name;
        // Where the dive starts: a console line runs on the console's
        // thread, a tick on the main thread.
        const char* trigger;
        int depth;
        // Run with no stack limit, where a thread gets a 2 MB stack unless
        // it asks for more.
        bool unlimitedStack = false;
    };

    void PrintTo(const DiveCase& c, std::ostream* os) { *os << c.name; }

    class NestingDive : public NestingProcess, public ::testing::WithParamInterface<DiveCase>
    {
    };

    TEST_P(NestingDive, CoroutinesInGsubCallbacksFiringEventsFailInTheModule)
    {
        dir.WriteFile("scripts/deep/server/main.lua",
            Fill(divingModule, {{"DEPTH", std::to_string(GetParam().depth)}, {"TRIGGER", GetParam().trigger}}));
        if (GetParam().unlimitedStack)
        {
            rlimit limit = {};
            if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_max != RLIM_INFINITY)
                GTEST_SKIP() << "the stack limit cannot be lifted here";
            server = vesk::test::StartOnFreePort(dir, port, "", {"/bin/sh", "-c", "ulimit -s unlimited && exec \"$0\""});
        }
        else
            Start();
        server->WriteLine("dive");
        ASSERT_TRUE(server->WaitForOutput("dive ended after")) << server->Output();
        ExpectOneRefusalIn("deep", "Dive");
        // The bound leaves honest nesting its room: each hop holds about
        // 170 KB (20 levels of a 8 KB buffer).
        EXPECT_GE(NumberAfter(server->Output(), "dive ended after"), 12) << server->Output();
    }

    INSTANTIATE_TEST_SUITE_P(Triggers, NestingDive,
        ::testing::Values(DiveCase{"console_depth_15", "console", 15}, DiveCase{"tick_depth_20", "tick", 20},
            DiveCase{"console_without_stack_limit", "console", 15, true}),
        [](const auto& info) { return std::string(info.param.name); });

    // Modules link1, link2, ... each nest on their own, then fire the event
    // of the next one from the bottom; the console command chain starts the
    // first.
    struct ChainCase
    {
        const char* name;
        int modules;
        // A module's script: $ME is its number, Link$ME its event, and it
        // prints "link $ME reached its bottom" once the next has returned.
        const char* script;
        // How many modules must have reached their bottom: the bound leaves
        // honest nesting its room.
        int reached;
    };

    void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

    class NestingChain : public NestingProcess, public ::testing::WithParamInterface<ChainCase>
    {
    };

    TEST_P(NestingChain, ModulesNestingInTurnFailInTheDeepestModule)
    {
        const ChainCase& c = GetParam();
        for (int i = 1; i <= c.modules; ++i)
        {
            dir.WriteFile("scripts/link" + std::to_string(i) + "/server/main.lua",
                Fill(c.script + std::string(R"lua(
if $ME == 1 then
  Console:Subscribe('chain', function() Events:Fire('Link1') print('chain ended') end)
  Console:Subscribe('ping', function() print('pong') end)
end
)lua"),
                    {{"ME", std::to_string(i)}}));
        }
        Start();
        server->WriteLine("chain");
        ASSERT_TRUE(server->WaitForOutput("chain ended")) << server->Output();
        // The one that failed is the first whose bottom was not reached.
        const std::string output = server->Output();
        int deepest = 1;
        while (deepest <= c.modules && output.find("link " + std::to_string(deepest) + " reached") != std::string::npos)
            ++deepest;
        ASSERT_LE(deepest, c.modules) << output;
        ExpectOneRefusalIn("link" + std::to_string(deepest), "Link" + std::to_string(deepest));
        EXPECT_GT(deepest, c.reached) << output;
    }

    INSTANTIATE_TEST_SUITE_P(Modules, NestingChain,
        ::testing::Values(
            ChainCase{"eight_through_gsub_and_events", 8, R"lua(
local function dive(level)
  if level == 0 then
    Events:Fire('Link' .. ($ME + 1))
    print('link $ME reached its bottom')
  else
    string.gsub('x', 'x', function() dive(level - 1) end)
  end
end
Events:Subscribe('Link$ME', function() dive(150) end)
)lua", 2},
            // SQL:Query calls the global SQLQuery, which recurses through
            // SQL:Query again.
            ChainCase{"sixty_four_through_sql_query", 64, R"lua(
local depth = 0
local makeQuery = SQLQuery
SQLQuery = function(db, text)
  depth = depth + 1
  if depth < 150 then return SQL:Query(text) end
  Events:Fire('Link' .. ($ME + 1))
  print('link $ME reached its bottom')
  return makeQuery(db, text)
end
Events:Subscribe('Link$ME', function() depth = 0 SQL:Query('SELECT 1') end)
)lua", 4}),
        [](const auto& info) { return std::string(info.param.name); });
}
