#include "scripting/ScriptErrors.h"

#include <gtest/gtest.h>

#include <boost/filesystem/path.hpp>
#include <lua.hpp>

#include <memory>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace vesk::lua;

namespace
{
    struct SplitCase
    {
        std::string text;
        bool merge;
        std::vector<std::string> pieces;
    };

    TEST(SplitString, SeparatorsAndMerging)
    {
        const SplitCase cases[] = {
            {"", false, {""}},
            {"boom", false, {"boom"}},
            {"a\r\nb", false, {"a", "", "b"}},
            {"a\n\nb", false, {"a", "", "b"}},
            {"a\n", false, {"a", ""}},
            {"a\r\nb", true, {"a", "b"}},
            {",a,,b", true, {"", "a", "b"}},
        };
        for (const auto& c : cases)
            EXPECT_EQ(SplitString(c.text, "\r\n,", c.merge), c.pieces) << c.text;
    }

    TEST(MakeRelativePath, AgainstRootedBase)
    {
        EXPECT_EQ(MakeRelativePath("/base/scripts/m/server/main.lua", "/base/scripts/m"), fs::path("server/main.lua"));
        EXPECT_EQ(MakeRelativePath("/base/lua/autorun/client/x.lua", "/base/scripts/m"),
                  fs::path("../../lua/autorun/client/x.lua"));
        EXPECT_THROW(MakeRelativePath("relative/x.lua", "/base"), std::runtime_error);
    }

    TEST(IsPathWithin, ComponentWise)
    {
        EXPECT_TRUE(IsPathWithin("a/b", "a/b"));
        EXPECT_TRUE(IsPathWithin("a/b", "a/b/c.lua"));
        EXPECT_FALSE(IsPathWithin("a/b", "a/bc"));
        EXPECT_FALSE(IsPathWithin("a/b", "a"));
        EXPECT_TRUE(IsPathWithinNoCase("a/B", "A/b/c"));
        EXPECT_FALSE(IsPathWithin("a/B", "A/b/c"));
    }

    // The message handler's report for an error raised by a script file.
    TEST(LuaErrorHandler, ReportsMessageAndCallStackWithRelativeFileNames)
    {
        std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
        lua_State* L = state.get();
        luaL_openlibs(L);
        lua_pushstring(L, "/base/scripts/m");
        lua_setglobal(L, "__BASE_PATH");

        const std::string chunk = "\nfunction foo()\n  error('boom')\nend\nfoo()\n";
        lua_pushcfunction(L, &LuaErrorHandler);
        ASSERT_EQ(luaL_loadbuffer(L, chunk.data(), chunk.size(), "@/base/scripts/m/server/main.lua"), LUA_OK);
        ASSERT_NE(lua_pcall(L, 0, 0, 1), LUA_OK);
        const std::string report = lua_tostring(L, -1);
        // The message keeps the chunk name Lua put into it; the stack is relative.
        EXPECT_EQ(report, "/base/scripts/m/server/main.lua:3: boom\n"
                          "  Callstack:\n"
                          "    API function: in global error\n"
                          "    server/main.lua:3: in global foo\n"
                          "    server/main.lua:5: in main chunk");
    }

    TEST(LuaErrorHandler, NonTextErrorHasUnknownCause)
    {
        std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
        lua_State* L = state.get();
        luaL_openlibs(L);
        lua_pushcfunction(L, &LuaErrorHandler);
        ASSERT_EQ(luaL_loadstring(L, "error({})"), LUA_OK);
        ASSERT_NE(lua_pcall(L, 0, 0, 1), LUA_OK);
        EXPECT_EQ(std::string(lua_tostring(L, -1)).rfind("Error with unknown cause\n  Callstack:", 0), 0u);
    }
}
