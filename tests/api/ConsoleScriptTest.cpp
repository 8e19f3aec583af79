/*
 * Checks the script Console object inside a loaded module. Print writes one info-level log line
 * per call, with control characters other than tab escaped. Run is nil unless the server
 * configuration sets Server.IKnowWhatImDoing. A Run line that reloads or unloads its own module
 * lets the running script finish first. Each test starts modules with Start, runs Lua in one of
 * them with RunIn, and reads the captured log.
 */
#include "world/ScriptFixture.h"

#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{
    using ::testing::HasSubstr;

    class ConsoleScript : public ::testing::Test, protected vesk::test::LoadedModules
    {
    protected:
        // Start runs inside each test body, after this capture exists, so it sees every line the
        // modules write.
        vesk::test::LogCapture log;
    };

    TEST_F(ConsoleScript, PrintWritesOneInfoLine)
    {
        Start({{"m/server/main.lua", "x = 1"}});
        EXPECT_EQ(RunIn("m", "Console:Print('a\\tb', Color(1, 2, 3)) Console:Print('plain') "
                             "Console:Print('c\\nd\\27[0m') return Console.__type, Console.Run"),
                  "ConsoleManager, nil");
        EXPECT_THAT(log.Text(), HasSubstr("[info ] a\tb\n"));
        EXPECT_THAT(log.Text(), HasSubstr("[info ] plain\n"));
        // A newline comes out as \x0A and the escape byte as \x1B, so one Print never spans two
        // log lines.
        EXPECT_THAT(log.Text(), HasSubstr("[info ] c\\x0Ad\\x1B[0m\n"));
    }

    TEST_F(ConsoleScript, RunIsTheOperatorsToAllow)
    {
        Start({{"m/server/main.lua", "Console:Subscribe('hello', function(args) seen = args[1] end)"}},
            "Server.IKnowWhatImDoing = true");
        EXPECT_EQ(RunIn("m", "Console:Run('hello there') return seen"), "there");
    }

    // A line that unloads or reloads the calling module leaves its state open
    // until the script call has returned; the module goes at the next tick.
    TEST_F(ConsoleScript, RunThatUnloadsItsOwnModule)
    {
        Start({{"m/server/main.lua", "x = 1"}}, "Server.IKnowWhatImDoing = true");
        for (const std::string line : {"reload m", "unload m"})
        {
            // A weak pointer lets the test see when the module is freed without keeping it alive
            // itself.
            std::weak_ptr<vesk::Module> module = Scripts().Find("m");
            EXPECT_EQ(RunIn("m", "Console:Run('" + line + "') local t = {} for i = 1, 1000 do t[i] = {i} end "
                               "collectgarbage() return module_name, #t"),
                      "m, 1000")
                << line;
            EXPECT_FALSE(module.expired()) << line;
            Scripts().Tick();
            EXPECT_TRUE(module.expired()) << line;
        }
        EXPECT_FALSE(Scripts().Find("m"));
    }
}
