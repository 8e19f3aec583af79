/*
 * Unit tests of the string and path helpers of ScriptErrors and of LuaErrorHandler.
 * LuaErrorHandler is the message handler that turns an error into its message followed by a '
 * Callstack:' block with one line per level. The handler tests load a chunk on a fresh state with
 * the handler at stack index 1, call lua_pcall with it as message handler and read the report left
 * on top. DeepReport and Lines help check how long stacks are shortened.
 */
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
    // One SplitString call: the input, whether runs of separators merge, and the pieces expected.
    struct SplitCase
    {
        std::string text;
        bool merge;
        std::vector<std::string> pieces;
    };

    TEST(SplitString, SeparatorsAndMerging)
    {
        // Each character of the separator set splits on its own, so a CR LF pair between two words
        // yields an empty middle piece unless merging. Merging joins runs, but a leading separator
        // still gives an empty first piece. Without merging a trailing separator gives an empty
        // last piece, and empty input gives one empty piece.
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

    // A path outside the base climbs out with '..' steps: from /base/scripts/m, two steps reach
    // /base. A relative input throws runtime_error.
    TEST(MakeRelativePath, AgainstRootedBase)
    {
        EXPECT_EQ(MakeRelativePath("/base/scripts/m/server/main.lua", "/base/scripts/m"), fs::path("server/main.lua"));
        EXPECT_EQ(MakeRelativePath("/base/lua/autorun/client/x.lua", "/base/scripts/m"),
                  fs::path("../../lua/autorun/client/x.lua"));
        EXPECT_THROW(MakeRelativePath("relative/x.lua", "/base"), std::runtime_error);
    }

    TEST(IsPathWithin, ComponentWise)
    {
        // Paths are compared by whole components, so a/bc is not within a/b although the string
        // starts with it, and a path is within itself. Only the NoCase form ignores letter case.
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
        // Frames whose files lie under __BASE_PATH are printed relative to it.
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
        // A table as error object has no text, so the report starts with the fixed cause and still
        // lists the stack.
        EXPECT_EQ(std::string(lua_tostring(L, -1)).rfind("Error with unknown cause\n  Callstack:", 0), 0u);
    }

    // The report of an error at the bottom of a recursion depth calls deep.
    std::string DeepReport(int depth)
    {
        std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
        lua_State* L = state.get();
        luaL_openlibs(L);
        lua_pushcfunction(L, &LuaErrorHandler);
        // Runs a recursion of depth calls of down under the chunk name =deep, which the report
        // shows as 'deep', and returns the handler's report.
        const std::string chunk = "local function down(n)\n"
                                  "  if n == 0 then error('deep') end\n"
                                  "  return 1 + down(n - 1)\n"
                                  "end\n"
                                  "down(" + std::to_string(depth) + ")\n";
        EXPECT_EQ(luaL_loadbuffer(L, chunk.data(), chunk.size(), "=deep"), LUA_OK);
        EXPECT_NE(lua_pcall(L, 0, 0, 1), LUA_OK);
        return lua_tostring(L, -1);
    }

    std::vector<std::string> Lines(const std::string& text)
    {
        // Splits on newlines without merging, so every report line, empty or not, is one element.
        return SplitString(text, "\n", false);
    }

    // A deep stack is reported as its first and last levels with the number
    // left out between them, as Lua's own traceback does, instead of a line
    // per level.
    TEST(LuaErrorHandler, DeepStacksShowTheFirstAndLastLevels)
    {
        // Levels: the handler, error, the calls of down, the main chunk.
        const std::vector<std::string> shallow = Lines(DeepReport(18));
        // Depth 18 gives 21 listed levels: error, 19 calls of down for n = 18 down to 0, and the
        // main chunk. With the message and header lines that makes 23 lines, with nothing left
        // out; the handler itself is not listed.
        ASSERT_EQ(shallow.size(), 2u + 1 + 19 + 1);
        EXPECT_EQ(shallow[2], "    API function: in global error");
        EXPECT_EQ(shallow[3], "    deep:2: in upvalue down");
        EXPECT_EQ(shallow.back(), "    deep:5: in main chunk");

        // Depth 19 gives 22 levels. The first 10 and the last 11 are shown with one marker line
        // between: 2 + 10 + 1 + 11 = 24 lines, and 22 - 21 = 1 level left out.
        const std::vector<std::string> cut = Lines(DeepReport(19));
        ASSERT_EQ(cut.size(), 2u + 10 + 1 + 11);
        EXPECT_EQ(cut[0], "deep:2: deep");
        EXPECT_EQ(cut[1], "  Callstack:");
        EXPECT_EQ(cut[2], "    API function: in global error");
        EXPECT_EQ(cut[11], "    deep:3: in upvalue down");
        EXPECT_EQ(cut[12], "    ... (1 levels left out) ...");
        EXPECT_EQ(cut[13], "    deep:3: in upvalue down");
        EXPECT_EQ(cut.back(), "    deep:5: in main chunk");

        // Depth 40000 gives 40003 levels, shortened to the same 24 lines with 40003 - 21 = 39982
        // left out.
        const std::vector<std::string> deep = Lines(DeepReport(40000));
        ASSERT_EQ(deep.size(), cut.size());
        EXPECT_EQ(deep[12], "    ... (39982 levels left out) ...");
        EXPECT_EQ(deep.back(), "    deep:5: in main chunk");
    }
}
