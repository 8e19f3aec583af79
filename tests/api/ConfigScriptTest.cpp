/*
 * Tests how a module's Lua state reads and writes the server's configuration through Config, and
 * the Copy global, which reports the same marshalling errors. Values are copied from the
 * configuration state into the calling state, with Server.Password held back at every depth.
 * Copies are limited in depth and size, and writes are allowed only for sync rates. Several tests
 * then check that the configuration state's stack is empty and the password is still there, so a
 * failed copy leaves no trace.
 */
#include "api/Api.h"
#include "api/Snippets.h"
#include "core/ConfigManager.h"
#include "core/Server.h"
#include "support/LogCapture.h"
#include "support/LuaHarness.h"

#include <lua.hpp>

#include <cstdint>

namespace
{
    using vesk::ConfigManager;
    using vesk::test::ExpectSnippets;
    using vesk::test::Fails;
    using vesk::test::LuaHarness;

    // A module state and the configuration state of its server, which the
    // module reaches through the global Config.
    class ConfigScriptTest : public ::testing::Test
    {
    protected:
        // Goes from the harness to its server object, then to that server's configuration manager.
        ConfigManager& Config() { return *module.GetServer().GetServer().GetConfigManager(); }
        std::string RunInConfig(const std::string& code) { return vesk::test::RunLua(Config().GetState(), code); }

        // This text is the configuration, setting the spawn position that
        // ConfigStateHasTheSharedApiOnly reads back.
        LuaHarness module{"Player = { SpawnPosition = Vector3(10, 20, 30) }"};
    };

    TEST_F(ConfigScriptTest, GetValueCopiesIntoTheCallingState)
    {
        ASSERT_EQ(RunInConfig("Server.Name = 'n' Server.Password = 'secret' Server.Port = function() return 9 end\n"
                              "Player = { SpawnPosition = Vector3(1, 2, 3) }\n"
                              "Extra = { List = { 1, 'two', { three = true } }, Tint = Color.Red, F = print }"),
                  "");
        // A function in the configuration is called and its result copied: Port gives 9, and
        // print, which returns nothing, gives nil. Keys are case-sensitive, so 'password' is
        // simply absent while the exact 'Password' raises. Vectors, colours and nested tables
        // arrive as values of the calling state.
        ExpectSnippets(module, {
            {"return Config:GetValue('Server', 'Name')", "n"},
            {"return Config:GetValue('Server', 'Port')", "9"},
            {"return Config:GetValue('Server', 'password')", "nil"},
            {"return Config:GetValue('Nothing', 'Name')", "nil"},
            {"return tostring(Config:GetValue('Player', 'SpawnPosition'))", "1.000000, 2.000000, 3.000000"},
            {"local l = Config:GetValue('Extra', 'List') return l[1] .. l[2] .. tostring(l[3].three)", "1twotrue"},
            {"return tostring(Config:GetValue('Extra', 'Tint'))", "255, 0, 0, 255"},
            {"return Config:GetValue('Extra', 'F')", "nil"},
            {"return Config.__type", "ConfigManager"},
            Fails("return Config:GetValue('Server', 'Password')", "Runtime Error: Cannot access blacklisted value from Lua!"),
            // A zero byte makes another name, not a shorter one.
            {"return Config:GetValue('Server\\0', 'Password')", "nil"},
            {"return Config:GetValue('Server', 'Password\\0x')", "nil"},
            {"return Config:GetValue('Server\\0x', 'Name')", "nil"},
            {"return Config:GetValue('Server', 'Name\\0')", "nil"},
        });
    }

    TEST_F(ConfigScriptTest, PasswordStaysOutOfEveryTableThatReachesServer)
    {
        ASSERT_EQ(RunInConfig("Server.Name = 'n' Server.Password = 'secret'\n"
                              "Leak = { F = function() return Server end, Nested = { s = Server } }\n"
                              "Leak.Deep = { Server } for i = 1, 9 do Leak.Deep = { Leak.Deep } end"),
                  "");
        // Depth is counted in tables: Deep is {Server} wrapped nine more times, past the nine
        // levels Copy also allows. The Server table, reached by any path, even through a
        // function's result, arrives without Password while its other fields stay.
        ExpectSnippets(module, {
            Fails("Config:GetValue('Leak', 'Deep')", "Failed to marshal table: Exceeded maximum recursion depth"),
            {"local s = Config:GetValue('_G', 'Server') return s.Name .. tostring(s.Password)", "nnil"},
            {"return tostring(Config:GetValue('Leak', 'F').Password)", "nil"},
            {"local t = Config:GetValue('Leak', 'Nested') return t.s.Name .. tostring(t.s.Password)", "nnil"},
            {"return Config:GetValue('Server', 'Name')", "n"},
        });
        EXPECT_EQ(Config().GetValue<std::string>("Server", "Password", "", ""), "secret");
        // The look-up leaves nothing on the configuration state's stack.
        EXPECT_EQ(lua_gettop(Config().GetState()), 0);
    }

    // Finalisers of the module raise at its next allocations: they must not
    // break off a copy half-way, with the password taken out of the
    // configuration and the values of the look-up left on its stack.
    TEST_F(ConfigScriptTest, FinalisersThatRaiseDuringTheCopyLeaveTheConfigurationWhole)
    {
        ASSERT_EQ(RunInConfig("Server.Password = 'secret' Big = { List = {} }\n"
                              "for i = 1, 1000 do Big.List[i] = string.rep('x', 100) .. i end"),
                  "");
        // Makes 400 garbage tables whose finalisers can raise. Collection is stopped and stepped
        // until one has run unarmed, then arming and restarting makes the rest raise as the module
        // next allocates, which happens inside the copies below.
        ASSERT_EQ(module.Run("finalised, armed = 0, false\n"
                             "for i = 1, 400 do\n"
                             "  setmetatable({}, { __gc = function() finalised = finalised + 1 if armed then error('boom') end end })\n"
                             "end\n"
                             "collectgarbage('stop') repeat collectgarbage('step', 0) until finalised > 0\n"
                             "armed = true collectgarbage('restart')"),
                  "");
        // Twenty copies, any of which may be cut off by a finaliser's error; their results go
        // unchecked, and only what they leave behind is tested.
        for (int i = 0; i < 20; ++i)
            module.Run("copy = Config:GetValue('Big', 'List')");
        EXPECT_EQ(Config().GetValue<std::string>("Server", "Password", "", ""), "secret");
        EXPECT_EQ(lua_gettop(Config().GetState()), 0);

        // Each failed run takes one pending finaliser with it.
        for (int i = 0; i < 1000 && module.Run("armed = false") != ""; ++i)
        {
        }
        // Once a run succeeds no armed finaliser is pending, and a full collection lets the copy
        // of all 1000 strings through.
        EXPECT_EQ(module.Run("collectgarbage() return #Config:GetValue('Big', 'List')"), "1000");
    }

    TEST_F(ConfigScriptTest, SetValueOnlyForSyncRates)
    {
        // Read first, so that the refused write to Server.Name can be shown to leave it unchanged.
        const std::string name = Config().GetValue<std::string>("Server", "Name", "w", "a");
        // Only the SyncRates section and Server.SyncUpdate can be written. 'fast' is accepted
        // without error, yet reading Vehicle as an integer gives the default 75. A table goes in
        // whole, but one with a boolean key fails and Bad stays nil.
        ExpectSnippets(module, {
            {"Config:SetValue('SyncRates', 'OnFoot', 50)", ""},
            {"Config:SetValue('Server', 'SyncUpdate', 90)", ""},
            {"Config:SetValue('SyncRates', 'Vehicle', 'fast')", ""},
            {"Config:SetValue('SyncRates', 'Table', { 1, { 2 } })", ""},
            Fails("Config:SetValue('SyncRates', 'Bad', { [true] = 1 })", "Unable to cast variable to string"),
            Fails("Config:SetValue('Server', 'Name', 'x')", "Runtime Error: Attempted to set unsupported configuration value"),
            Fails("Config:SetValue('World', 'Time', 1)", "Attempted to set unsupported configuration value"),
        });
        EXPECT_EQ(Config().GetValue<int32_t>("SyncRates", "OnFoot", 1, 2), 50);
        EXPECT_EQ(Config().GetValue<int32_t>("Server", "SyncUpdate", 1, 2), 90);
        EXPECT_EQ(Config().GetValue<int32_t>("SyncRates", "Vehicle", 75, 2), 75);
        EXPECT_EQ(Config().GetValue<std::string>("Server", "Name", "w", "a"), name);
        EXPECT_EQ(RunInConfig("assert(SyncRates.Table[2][1] == 2 and SyncRates.Bad == nil)"), "");
        EXPECT_EQ(lua_gettop(Config().GetState()), 0);
    }

    TEST_F(ConfigScriptTest, ConfigStateHasTheSharedApiOnly)
    {
        // config.lua itself made the spawn position a Vector3.
        EXPECT_EQ(Config().GetValue<vesk::Vector3>("Player", "SpawnPosition", vesk::Vector3(), vesk::Vector3()),
                  vesk::Vector3(10, 20, 30));
        // The shared API is present, but none of the module-only globals such as Config, Events or
        // SteamId.
        EXPECT_EQ(RunInConfig("assert(Color and FNV and AssetLocation and Weapon and VehicleSeat and IsValid and Copy"
                              " and table.count and string.split and math.clamp and Angle and Transform3 and Timer"
                              " and class_info)"),
                  "");
        EXPECT_EQ(RunInConfig("assert(not VehicleId and not CharacterId and not AnimationState and not SteamId"
                              " and not MD5 and not Config and not Events)"),
                  "");
        vesk::test::LogCapture log;
        EXPECT_EQ(RunInConfig("print('x', 1)"), "");
        EXPECT_EQ(log.Text(), "[info ] x\t1\n");
    }

    TEST(CopyGlobal, CopiesValuesAndTables)
    {
        LuaHarness harness;
        harness.Run("function nest(n) local t = {} for i = 1, n - 1 do t = { t } end return t end");
        // Copy makes new tables at every level and detached copies of vectors; functions and
        // Weapon values become nil. A non-integer number key is read back as an integer one: 1.5
        // gives 1. A table nine deep copies and ten deep fails. Keys must convert to strings, so a
        // boolean key raises.
        ExpectSnippets(harness, {
            {"return Copy(5) .. #Copy('a\\0b') .. tostring(Copy(true)) .. tostring(Copy(nil))", "53truenil"},
            {"return Copy(print)", "nil"},
            {"local t = { 1, x = { y = 2 } } local c = Copy(t) return c ~= t and c.x ~= t.x and c[1] + c.x.y", "3"},
            {"local t = { [1.5] = 'a' } return Copy(t)[1]", "a"},
            {"local v = Vector3(1, 2, 3) local c = Copy(v) c.x = 5 return v.x", "1"},
            {"return tostring(Copy(Color(1, 2, 3)))", "1, 2, 3, 255"},
            {"return Copy(Angle(0.5, 0, 0)) == Angle(0.5, 0, 0)", "true"},
            {"return Copy(Transform3():Translate(Vector3(1, 0, 0))) * Vector3() == Vector3(1, 0, 0)", "true"},
            {"return Copy(SteamId('STEAM_0:1:1')).string", "STEAM_0:1:1"},
            {"return Copy(Weapon(2))", "nil"},
            {"return #Copy(nest(9))", "1"},
            Fails("return Copy(nest(10))", "Runtime Error: Failed to marshal table: Exceeded maximum recursion depth"),
            Fails("return Copy({ [true] = 1 })", "Exception: Unable to cast variable to string; are you sure all "
                                                 "variables exist and that they are of the right type?"),
        });
    }

    // A copy costs its strings' bytes, each place a string is referred to
    // counted, and 32 bytes an entry: at most 64 MiB, refused before it is
    // taken past that.
    TEST(CopyGlobal, CopiesUpTo64MiB)
    {
        LuaHarness harness;
        harness.Run("MiB = 2^20 function refs(n, size) local s = string.rep('x', size) local t = {} "
                    "for i = 1, n do t[i] = s end return t end");
        const char* const tooLarge = "Runtime Error: Failed to marshal value: Exceeded maximum size";
        // Worked against the rule above: four entries of 16 MiB - 32 bytes cost exactly 64 MiB,
        // and one byte more each puts the total 4 bytes over. Nine references to 8 MiB pass the
        // limit even when nested. A million entries of 30 bytes cost 62,000,000 bytes, under the
        // 67,108,864 allowed.
        ExpectSnippets(harness, {
            {"return #Copy(string.rep('x', 64 * MiB))", "67108864"},
            Fails("return #Copy(string.rep('x', 64 * MiB + 1))", tooLarge),
            {"return #Copy(refs(4, 16 * MiB - 32))", "4"},
            Fails("return Copy(refs(4, 16 * MiB - 31))", tooLarge),
            {"return next(Copy({[string.rep('k', 64 * MiB - 32)] = 1})) ~= nil", "true"},
            Fails("return Copy({[string.rep('k', 64 * MiB - 31)] = 1})", tooLarge),
            // One string of some megabytes referred to from many places.
            Fails("return Copy(refs(9, 8 * MiB))", tooLarge),
            Fails("return Copy({t = {u = refs(9, 8 * MiB)}})", tooLarge),
            // A million entries of short strings still go.
            {"return #Copy(refs(1000000, 30))", "1000000"},
        });
    }
}
