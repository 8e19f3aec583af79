/*
 * Tests ConfigManager's typed reads from a Lua state filled by running config-like code. Each read
 * takes two fallbacks: the first is returned when a present value has the wrong type, is out of
 * range or raises, and the second when the section or key is absent. The tests also cover warnings
 * logged once per key and value, function values called on every read, SetValue writing into the
 * live state, and the libraries the state offers. The fixture creates a fresh state in SetUp, and
 * Run executes code in it.
 */
#include "core/ConfigManager.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

using vesk::ConfigManager;
using vesk::test::LogCapture;

namespace
{
    // A configuration state holding what a config.lua would have left behind.
    class ConfigManagerTest : public ::testing::Test
    {
    protected:
        // Every test starts from a new state, so globals set by Run in one test never carry into
        // another.
        void SetUp() override { config.CreateState(); }

        void Run(const std::string& code)
        {
            // When luaL_dostring fails it leaves the error message on top of the stack, and that
            // message is streamed into the assertion's failure output.
            ASSERT_EQ(luaL_dostring(config.GetState(), code.c_str()), LUA_OK) << lua_tostring(config.GetState(), -1);
        }

        ConfigManager config{nullptr};
    };

    // One parameterised case: the Lua code to run and the value GetValue<uint32_t> must yield,
    // with 10 as the wrong-type fallback and 20 as the absent fallback.
    struct UnsignedCase
    {
        const char* name;
        const char* code;
        uint32_t expected;
    };

    // Lets gtest print a case by its name instead of dumping its raw bytes in failure messages.
    void PrintTo(const UnsignedCase& c, std::ostream* os) { *os << c.name; }

    class UnsignedValueTest : public ConfigManagerTest, public ::testing::WithParamInterface<UnsignedCase>
    {
    };

    TEST_P(UnsignedValueTest, ReadsWithFallbacks)
    {
        Run(GetParam().code);
        EXPECT_EQ(config.GetValue<uint32_t>("Server", "BindPort", 10u, 20u), GetParam().expected);
    }

    // Unsigned fractions round to nearest with ties to even: 7.9 gives 8, 12.3 gives 12 and 12.5
    // gives 12. A value of -0.4 rounds to 0 and is accepted, while 4294967295.5 rounds past
    // UINT32_MAX and takes fallback 10, as do -1, NaN and infinity. A section that is not a table
    // counts as absent, but the string '8000' counts as the wrong type. A function value is called
    // and its result judged like a plain value, and a nil result counts as the wrong type, not as
    // absent. The lambda names each instance after its case.
    INSTANTIATE_TEST_SUITE_P(
        Cases, UnsignedValueTest,
        ::testing::Values(UnsignedCase{"number", "Server = { BindPort = 8000 }", 8000},
                          UnsignedCase{"string_is_wrong_type", "Server = { BindPort = '8000' }", 10},
                          UnsignedCase{"boolean_is_wrong_type", "Server = { BindPort = true }", 10},
                          UnsignedCase{"no_section", "", 20},
                          UnsignedCase{"no_key", "Server = {}", 20},
                          UnsignedCase{"section_not_a_table", "Server = 5", 20},
                          UnsignedCase{"negative_is_out_of_range", "Server = { BindPort = -1 }", 10},
                          UnsignedCase{"beyond_32_bits_is_out_of_range", "Server = { BindPort = 4294967296 }", 10},
                          UnsignedCase{"largest", "Server = { BindPort = 4294967295 }", 0xFFFFFFFFu},
                          UnsignedCase{"nan_is_out_of_range", "Server = { BindPort = 0/0 }", 10},
                          UnsignedCase{"infinity_is_out_of_range", "Server = { BindPort = math.huge }", 10},
                          UnsignedCase{"fraction_rounds_to_nearest", "Server = { BindPort = 7.9 }", 8},
                          UnsignedCase{"fraction_below_half_rounds_down", "Server = { BindPort = 12.3 }", 12},
                          UnsignedCase{"half_rounds_to_even", "Server = { BindPort = 12.5 }", 12},
                          UnsignedCase{"small_negative_fraction_rounds_to_zero", "Server = { BindPort = -0.4 }", 0},
                          UnsignedCase{"rounding_past_32_bits_is_out_of_range",
                                       "Server = { BindPort = 4294967295.5 }", 10},
                          UnsignedCase{"function_result", "Server = { BindPort = function() return 9 end }", 9},
                          UnsignedCase{"function_wrong_type", "Server = { BindPort = function() return 'x' end }", 10},
                          UnsignedCase{"function_returning_nil", "Server = { BindPort = function() end }", 10}),
        [](const auto& info) { return std::string(info.param.name); });

    // A string read rejects a number, so Timeout = 1 gives "w". A bool read of a number gives the
    // first fallback. A signed read truncates toward zero, so -2.7 gives -2, unlike the rounding
    // of unsigned reads.
    TEST_F(ConfigManagerTest, ReadsEveryType)
    {
        Run("Server = { Name = 'n', Announce = false, Timeout = 1 }\n"
            "SyncRates = { OnFoot = -2.7 }\n"
            "World = { Time = 0.1 }\n");
        EXPECT_EQ(config.GetValue<std::string>("Server", "Name", "w", "a"), "n");
        EXPECT_EQ(config.GetValue<std::string>("Server", "Timeout", "w", "a"), "w");
        EXPECT_FALSE(config.GetValue<bool>("Server", "Announce", true, true));
        EXPECT_TRUE(config.GetValue<bool>("Server", "Timeout", true, false));
        EXPECT_EQ(config.GetValue<int32_t>("SyncRates", "OnFoot", 1, 2), -2);
        // The number 0.1 compares equal to 0.1f, so float reads convert to single precision. The
        // absent TimeStep gives the second fallback, 2.
        EXPECT_EQ(config.GetValue<float>("World", "Time", 1.f, 2.f), 0.1f);
        EXPECT_EQ(config.GetValue<float>("World", "TimeStep", 1.f, 2.f), 2.f);
    }

    // -2147483648 is exactly INT32_MIN and is accepted. 2147483648 and -2147483649 lie outside
    // int32 and give the first fallback, 1. 2147483647.5 truncates to INT32_MAX instead of being
    // rejected.
    TEST_F(ConfigManagerTest, SignedValuesOutsideTheirRangeTakeTheWrongTypeFallback)
    {
        Run("SyncRates = { A = -2147483648, B = 2147483648, C = -2147483649, D = 2147483647.5 }");
        EXPECT_EQ(config.GetValue<int32_t>("SyncRates", "A", 1, 2), INT32_MIN);
        EXPECT_EQ(config.GetValue<int32_t>("SyncRates", "B", 1, 2), 1);
        EXPECT_EQ(config.GetValue<int32_t>("SyncRates", "C", 1, 2), 1);
        EXPECT_EQ(config.GetValue<int32_t>("SyncRates", "D", 1, 2), INT32_MAX);
    }

    // GetValueAtMost takes an inclusive upper bound, then the out-of-range-or-wrong-type fallback,
    // then the absent fallback. Here 70000 exceeds 65535 and gives 7777, just as -1 and a string
    // do. 0 and 65535 pass unchanged, and an empty section gives 1. Each Run replaces Server, so
    // the cases do not carry into one another.
    TEST_F(ConfigManagerTest, PortAboveItsRangeTakesTheWrongTypeFallback)
    {
        const struct
        {
            const char* code;
            uint32_t expected;
        } cases[] = {
            {"Server = { BindPort = 65535 }", 65535}, {"Server = { BindPort = 0 }", 0},
            {"Server = { BindPort = 70000 }", 7777},  {"Server = { BindPort = -1 }", 7777},
            {"Server = { BindPort = '80' }", 7777},   {"Server = {}", 1},
        };
        for (const auto& c : cases)
        {
            Run(c.code);
            EXPECT_EQ(config.GetValueAtMost("Server", "BindPort", 65535, 7777, 1), c.expected) << c.code;
        }
    }

    // One warning per key and value, naming both and the value used instead;
    // a key that is absent warns of nothing.
    TEST_F(ConfigManagerTest, PresentValueThatGivesWayToItsFallbackIsWarnedOfOnce)
    {
        LogCapture log;
        Run("Server = { BindPort = 70000, MaxPlayers = 'abc', Name = 42, Timeout = -1 }");
        config.GetValueAtMost("Server", "BindPort", 65535, 7777, 7777);
        // The second identical read shows the warning is not repeated for the same key and value.
        config.GetValueAtMost("Server", "BindPort", 65535, 7777, 7777);
        config.GetValue<uint32_t>("Server", "MaxPlayers", 5000, 5000);
        config.GetValue<std::string>("Server", "Name", "", "");
        config.GetValue<uint32_t>("Server", "Timeout", 10000, 10000);
        config.GetValue<std::string>("Server", "Description", "", "");
        config.GetValue<bool>("Server", "Announce", true, true);
        // Absent keys such as Description and Announce add no line. Numbers appear bare and
        // strings quoted, including the fallback "" for Name.
        EXPECT_EQ(log.Text(),
                  "[warn ] Configuration value Server.BindPort = 70000 is out of range; using 7777\n"
                  "[warn ] Configuration value Server.MaxPlayers = \"abc\" is of the wrong type; using 5000\n"
                  "[warn ] Configuration value Server.Name = 42 is of the wrong type; using \"\"\n"
                  "[warn ] Configuration value Server.Timeout = -1 is out of range; using 10000\n");

        // Another value of the same key is worth its own warning.
        Run("Server.BindPort = 80000");
        // BindPort already warned for 70000, but 80000 is a new value and warns again.
        config.GetValueAtMost("Server", "BindPort", 65535, 7777, 7777);
        EXPECT_NE(log.Text().find("Server.BindPort = 80000 is out of range"), std::string::npos);
    }

    TEST_F(ConfigManagerTest, VehicleRespawnFallbacksDiffer)
    {
        // With no Vehicle section the absent fallback 0xFFFFFFFF comes back. A present boolean
        // gives the first fallback, 10.
        EXPECT_EQ(config.GetValue<uint32_t>("Vehicle", "DeathRespawnTime", 10, 0xFFFFFFFF), 0xFFFFFFFFu);
        Run("Vehicle = { DeathRespawnTime = true }");
        EXPECT_EQ(config.GetValue<uint32_t>("Vehicle", "DeathRespawnTime", 10, 0xFFFFFFFF), 10u);
    }

    TEST_F(ConfigManagerTest, FunctionValueRunsAtEveryRead)
    {
        Run("calls = 0\nSyncRates = { OnFoot = function() calls = calls + 1; return 60 end }");
        // The function's result is not cached: each read calls it, so the global counter reaches 2
        // after two reads.
        EXPECT_EQ(config.GetValue<int32_t>("SyncRates", "OnFoot", 120, 120), 60);
        EXPECT_EQ(config.GetValue<int32_t>("SyncRates", "OnFoot", 120, 120), 60);
        lua_getglobal(config.GetState(), "calls");
        EXPECT_EQ(lua_tonumber(config.GetState(), -1), 2);
        // Pops the global read for the check, leaving the stack as the reads left it.
        lua_pop(config.GetState(), 1);
    }

    // A function value or a section's metamethod that raises gives the
    // wrong-type fallback with one warning per key, however often it is read
    // and whatever text it raises each time, and leaves the state usable.
    TEST_F(ConfigManagerTest, RaisingValueTakesTheWrongTypeFallbackWithAWarning)
    {
        LogCapture log;
        Run("reads = 0\n"
            "Server = { SyncUpdate = function() error('sync broken', 0) end,\n"
            "           Name = function() error(string.rep('x', 1000), 0) end,\n"
            "           Timeout = function() reads = reads + 1 error('read ' .. reads, 0) end }\n"
            "SyncRates = setmetatable({}, { __index = function() error('no rates', 0) end })");
        // Each raising value warns only on its first read. Timeout raises 'read 1', 'read 2' and
        // 'read 3' over the loop, yet only 'read 1' is logged. Error text of 1000 characters is
        // cut to 200 and followed by '...'. An __index metamethod that raises during a lookup in
        // SyncRates is treated the same as a raising value.
        for (int read = 0; read < 3; ++read)
        {
            EXPECT_EQ(config.GetValue<int32_t>("Server", "SyncUpdate", 180, 1), 180);
            EXPECT_EQ(config.GetValue<int32_t>("SyncRates", "OnFoot", 120, 1), 120);
            EXPECT_EQ(config.GetValue<std::string>("Server", "Name", "wrong", "absent"), "wrong");
            EXPECT_EQ(config.GetValue<uint32_t>("Server", "Timeout", 10000, 1), 10000u);
        }
        // An empty stack after twelve reads shows that each path, including the error paths, pops
        // everything it pushed.
        EXPECT_EQ(lua_gettop(config.GetState()), 0);
        EXPECT_EQ(log.Text(), "[warn ] Configuration value Server.SyncUpdate raised an error: sync broken; using 180\n"
                              "[warn ] Configuration value SyncRates.OnFoot raised an error: no rates; using 120\n"
                              "[warn ] Configuration value Server.Name raised an error: " +
                                  std::string(200, 'x') + "...; using \"wrong\"\n"
                              "[warn ] Configuration value Server.Timeout raised an error: read 1; using 10000\n");
        // A read of an absent key after all those errors still returns the absent fallback, so the
        // state stays usable.
        EXPECT_EQ(config.GetValue<std::string>("Server", "Other", "", "absent"), "absent");
    }

    TEST_F(ConfigManagerTest, SetValueCreatesSectionAndIsSeenLive)
    {
        // No Server section exists yet, so SetValue creates the table before storing the key.
        config.SetValue<uint32_t>("Server", "MaxPlayers", 10);
        EXPECT_EQ(config.GetValue<uint32_t>("Server", "MaxPlayers", 0, 0), 10u);

        // The script's later assignment is what the next read sees, since reads go to the live
        // state rather than to a copy.
        Run("Server.MaxPlayers = 100");
        config.SetValue<uint16_t>("Server", "BindPort", 8000);
        config.SetValue<std::string>("Server", "BindIP", "127.0.0.1");
        config.SetValue<bool>("Server", "Announce", false);
        EXPECT_EQ(config.GetValue<uint32_t>("Server", "MaxPlayers", 0, 0), 100u);
        // A value written as uint16_t reads back through GetValue<uint32_t>, which rejects
        // strings, so it is stored as a Lua number.
        EXPECT_EQ(config.GetValue<uint32_t>("Server", "BindPort", 0, 0), 8000u);
        EXPECT_EQ(config.GetValue<std::string>("Server", "BindIP", "", ""), "127.0.0.1");
        EXPECT_FALSE(config.GetValue<bool>("Server", "Announce", true, true));
        EXPECT_EQ(lua_gettop(config.GetState()), 0);
    }

    TEST_F(ConfigManagerTest, SetValueReplacesSectionThatIsNotATable)
    {
        // A section holding a string is replaced by a table instead of making the write fail.
        Run("Server = 'oops'");
        config.SetValue<std::string>("Server", "Name", "n");
        EXPECT_EQ(config.GetValue<std::string>("Server", "Name", "", ""), "n");
    }

    TEST_F(ConfigManagerTest, StateHasConfigurationLibrariesOnly)
    {
        // The state keeps coroutine, table, io, string, bit32, math, os and debug. It lacks
        // package and require, its io lacks popen, tmpfile, input and output, and it carries a
        // userdata global named __SERVICE_INSTANCE.
        Run("assert(coroutine and table and io and string and bit32 and math and os and debug)\n"
            "assert(package == nil and require == nil)\n"
            "assert(io.popen == nil and io.tmpfile == nil and io.input == nil and io.output == nil)\n"
            "assert(type(__SERVICE_INSTANCE) == 'userdata')");
    }
}
