// A module's teardown against what its own and other modules' scripts do
// meanwhile: worlds removed by someone else, finalisers that reach for the
// server's objects or make new ones while the state closes, and a state that
// outlives the server.
#include "support/LogCapture.h"
#include "support/LuaHarness.h"
#include "world/ScriptFixture.h"

#include "core/Server.h"
#include "scripting/ScriptManager.h"
#include "world/WorldManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iterator>
#include <string>

namespace
{
    using ::testing::HasSubstr;
    using vesk::test::LogCapture;

    class ModuleTeardown : public ::testing::Test, protected vesk::test::LoadedModules
    {
    protected:
        LogCapture log;
    };

    // Each of the owner's worlds takes a vehicle with it; the remover hears
    // of the first and removes every other world there is.
    TEST_F(ModuleTeardown, WorldsThatAnotherModuleRemovesWhileTheirOwnerGoes)
    {
        Start({
            {"owner/server/main.lua",
             "for i = 1, 4 do Vehicle.Create{model_id = 1, position = Vector3(i, 0, 0), angle = Angle(), "
             "world = World.Create()} end"},
            {"remover/server/main.lua",
             "removals = 0 "
             "Events:Subscribe('EntityRemove', function() removals = removals + 1 "
             "  for v in Server:GetVehicles() do pcall(function() local w = v:GetWorld() "
             "    if w:GetId() ~= DefaultWorld:GetId() then w:Remove() end end) end end)"},
        });
        const auto worlds = server->GetServer().GetWorldManager();
        ASSERT_EQ(worlds->GetWorlds().size(), 5u);
        ASSERT_TRUE(Scripts().Unload("owner"));
        EXPECT_EQ(worlds->GetWorlds().size(), 1u);
        EXPECT_EQ(RunIn("remover", "return removals"), "4");
    }

    // The module whose Console:Run stopped the server is kept for its running
    // call; it still closes while the server's objects exist.
    TEST_F(ModuleTeardown, ModuleThatStoppedTheServerClosesBeforeTheServerObject)
    {
        Start({{"m/server/main.lua", "keep = setmetatable({}, {__gc = function() "
                                     "print('players at close: ' .. Server:GetPlayerCount()) end})"}},
              "Server.IKnowWhatImDoing = true");
        EXPECT_EQ(RunIn("m", "Console:Run('x') return module_name"), "m");
        EXPECT_FALSE(server->GetServer().running);
        server->Stop();
        EXPECT_THAT(log.Text(), HasSubstr("[info ] [m] players at close: 0\n"));
    }

    // What finalisers print then still names the module.
    TEST_F(ModuleTeardown, FinaliserCallsChatWhileTheStateCloses)
    {
        Start({{"m/server/main.lua", "keep = setmetatable({}, {__gc = function() "
                                     "print('chat at close', pcall(Chat.Broadcast, Chat, 'bye', Color(1, 2, 3))) "
                                     "warn('warned at close') end})"}});
        ASSERT_TRUE(Scripts().Unload("m"));
        EXPECT_THAT(log.Text(), HasSubstr("[info ] [m] chat at close\ttrue\n"));
        EXPECT_THAT(log.Text(), HasSubstr("[warn ] [m] warned at close\n"));
    }

    // What strings index while the state closes: the string library and the
    // server's helpers, as the server gave them. A method a script added
    // goes, as it would keep what scripts made alive to the close.
    TEST_F(ModuleTeardown, FinalisersCallTheStringMethodsWhileTheStateCloses)
    {
        struct Case
        {
            const char* expression;
            const char* printed;
        };
        const Case cases[] = {
            {"('a,b'):split(',')[2]", "true\tb"},
            {"#('a,,b'):split(',', true)", "true\t2"},
            {"('  c '):trim()", "true\tc"},
            {"('d'):upper()", "true\tD"},
            {"('x'):rep(3)", "true\txxx"},
            {"string.split('e;f', ';')[1]", "true\te"},
            {"('x'):shout()", "false\tattempt to call method 'shout' (a nil value)"},
        };
        std::string script = "function string.shout(s) return s .. '!' end "
                             "local function later(f) return setmetatable({}, {__gc = f}) end keep = {";
        for (std::size_t i = 0; i < std::size(cases); ++i)
            script += "later(function() local ok, r = pcall(function() return " + std::string(cases[i].expression) +
                " end) print('case " + std::to_string(i) + "', ok, (tostring(r):gsub('^.-:%d+: ', ''))) end), ";
        script += "}";
        Start({{"m/server/main.lua", script}});
        ASSERT_EQ(RunIn("m", "return ('x'):shout()"), "x!");
        ASSERT_TRUE(Scripts().Unload("m"));
        for (std::size_t i = 0; i < std::size(cases); ++i)
        {
            EXPECT_THAT(log.Text(), HasSubstr("[info ] [m] case " + std::to_string(i) + "\t" + cases[i].printed + "\n"))
                << cases[i].expression;
        }
    }

    // Every query holds the database: one that was never freed keeps it.
    TEST_F(ModuleTeardown, ObjectsThatFinalisersMakeWhileTheStateClosesAreFreed)
    {
        Start({{"m/server/main.lua",
                "local function later(f) return setmetatable({}, {__gc = f}) end "
                "keep = { "
                "  later(function() local q = SQL:Query('SELECT 1') end), "
                "  later(function() kept = SQL:Query('SELECT 2') end), "
                "  later(function() string.kept = SQL:Query('SELECT 3') end), "
                "  later(function() later(function() local q = SQL:Query('SELECT 4') end) end), "
                "  later(function() vehicle = Vehicle.Create(1, Vector3(), Angle()) end), "
                "  later(function() hash = MD5() end), "
                "  later(function() kept2 = later(function() local q = SQL:Query('SELECT 5') end) end), "
                "} "
                "Vector3.kept = later(function() local q = SQL:Query('SELECT 6') end) "
                "SQLQuery.kept = later(function() SQLQuery.again = later(function() "
                "  local q = SQL:Query('SELECT 7') end) end) "
                "do local hidden = later(function() local q = SQL:Query('SELECT 8') end) "
                "  local s = UDPSocket.Create(0) s:Receive(s, function() return hidden end) end "
                "string.held = later(function() local q = SQL:Query('SELECT 9') end) "
                "do local held = later(function() local q = SQL:Query('SELECT 10') end) "
                "  function string.split() return held end end"}});
        const auto database = server->GetServer().GetDatabase();
        const long held = database.use_count();
        ASSERT_TRUE(Scripts().Unload("m"));
        // The module's own SQL global goes with it.
        EXPECT_EQ(database.use_count(), held - 1);
    }

    TEST(ModuleStateAfterTheServer, ServerGlobalFindsTheServerGone)
    {
        vesk::test::LuaHarness harness;
        harness.GetServer().Stop();
        EXPECT_EQ(harness.Run("return pcall(Server.GetPlayerCount, Server)"),
                  "false, Runtime Error: Non-existent object used in statement. Was it removed?");
    }
}
