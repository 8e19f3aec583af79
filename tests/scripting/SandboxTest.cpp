/*
 * Checks the Lua state the server builds for a module: its fixed globals, what the sandbox removes
 * from or keeps of the standard libraries, and the checked debug functions left to scripts. It
 * also covers the closed standard input, the refusal of compiled chunks and what an unrestricted
 * state keeps. The later tests call the server's Lua helpers directly: GetModuleFromState,
 * LuaErrorHandler, PanicHandler, RunProtected and ErrorText. They run on harness states or on bare
 * states from luaL_newstate, which unique_ptr closes with lua_close.
 */
#include "support/LogCapture.h"
#include "support/LuaHarness.h"

#include "core/Server.h"
#include "scripting/Module.h"
#include "scripting/Protected.h"
#include "scripting/ScriptErrors.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <memory>

using vesk::test::ExpectLua;
using vesk::test::LuaHarness;

namespace
{
    // Configuration text that lifts the sandbox, given to LuaHarness as its first argument.
    const char* const unrestricted = "Server.IKnowWhatImDoing = true";

    TEST(ModuleState, FixedGlobals)
    {
        // The second harness argument becomes module_name, __BASE_PATH is the module folder, and
        // the two instance globals are different userdata.
        LuaHarness harness("", "MyModule");
        ExpectLua(harness, {
            {"return module_name", "MyModule"},
            {"return __BASE_PATH == '" + harness.ModulePath() + "'", "true"},
            {"return type(__MODULE_INSTANCE), type(__SERVICE_INSTANCE)", "userdata, userdata"},
            {"return __MODULE_INSTANCE ~= __SERVICE_INSTANCE", "true"},
        });
    }

    TEST(ModuleState, SandboxTakesAwayWhatReachesTheProcess)
    {
        LuaHarness harness;
        // Functions that read or run files by name, start programs, end the process or touch its
        // environment are nil, as are loadlib and searchpath. Clock and date functions, the
        // default-file read and write, load of text, require, coroutines and bit32 stay. Only
        // getinfo and traceback remain of debug, and package.loaded.debug is that reduced table.
        // Snippets run under the chunk name =snippet.
        ExpectLua(harness, {
            {"return loadfile, dofile", "nil, nil"},
            {"return io.popen, io.tmpfile, io.input, io.output", "nil, nil, nil, nil"},
            {"return os.execute, os.exit, os.getenv, os.remove", "nil, nil, nil, nil"},
            {"return os.rename, os.setlocale, os.tmpname", "nil, nil, nil"},
            {"return package.loadlib, package.searchpath", "nil, nil"},
            {"return type(os.time()), type(os.clock()), type(os.date('%Y'))", "number, number, string"},
            {"return type(io.read), type(io.write), type(io.close), type(io.type)",
             "function, function, function, function"},
            {"return load('return 1 + 1')()", "2"},
            {"return type(require), type(coroutine.wrap), bit32.band(6, 3)", "function, function, 2"},
            // Of the debug library only what reads.
            {"local names = {} for k in pairs(debug) do names[#names + 1] = k end table.sort(names) "
             "return table.concat(names, ' ')",
             "getinfo traceback"},
            {"return package.loaded.debug == debug", "true"},
            {"return debug.getinfo(1, 'S').source", "=snippet"},
            {"return (debug.traceback('x'):gsub('\\n.*', ''))", "x"},
        });
    }

    // The debug functions a module keeps look at other threads too: none of
    // it may move a coroutine's stack.
    TEST(ModuleState, DebugFunctionsAreSafeOnAnyThread)
    {
        LuaHarness harness;
        // co is left suspended in its yield after one resume, and fresh is created but never
        // started, so the checks see a paused stack and an empty one.
        harness.Run("co = coroutine.create(function(a) coroutine.yield(a) error('dead', 0) end) "
                    "coroutine.resume(co, 1) fresh = coroutine.create(print)");
        // The 50 calls with '>f' must leave co resumable. '>' is refused in every position and for
        // every argument shape, letters getinfo does not know give 'invalid option', and a thread
        // must be followed by a level or a function. Levels past either end of a stack give nil.
        // traceback with such a level still returns the message and its header, and a non-string
        // message comes back unchanged.
        ExpectLua(harness, {
            // '>' took a function off the coroutine's stack on every call,
            // until the stack lay below its base.
            {"for i = 1, 50 do pcall(debug.getinfo, co, 0, '>f') end return coroutine.status(co)", "suspended"},
            {"return debug.getinfo(co, 0, '>f')",
             "error: snippet:1: bad argument #3 to 'getinfo' (invalid option '>')"},
            {"return debug.getinfo(1, '>S')", "error: snippet:1: bad argument #2 to 'getinfo' (invalid option '>')"},
            {"return debug.getinfo(print, 'S>')",
             "error: snippet:1: bad argument #2 to 'getinfo' (invalid option '>')"},
            {"return debug.getinfo(1, 'x')", "error: snippet:1: bad argument #2 to 'getinfo' (invalid option)"},
            {"return debug.getinfo({}, 1)",
             "error: snippet:1: bad argument #1 to 'getinfo' (function or level expected)"},
            {"return debug.getinfo(co, 'S')",
             "error: snippet:1: bad argument #2 to 'getinfo' (function or level expected)"},
            // A native function running at a level is not handed out.
            {"return debug.getinfo(co, 0, 'f').func, debug.getinfo(co, 0, 'S').what, "
             "debug.getinfo(co, 1, 'l').currentline",
             "nil, C, 1"},
            {"return debug.getinfo(co, 1, 'L').activelines[1]", "true"},
            {"return debug.getinfo(co, print, 'S').what, debug.getinfo(co, 99), debug.getinfo(co, -1)",
             "C, nil, nil"},
            {"return debug.getinfo(fresh, 0), debug.getinfo(fresh, print, 'f').func == print", "nil, true"},
            {"return coroutine.wrap(function() return debug.getinfo(coroutine.running(), 0, 'n').name end)()",
             "getinfo"},
            // The main thread, suspended in its resume, seen from inside.
            {"local main = coroutine.running() return coroutine.wrap(function() "
             "return debug.getinfo(main, 1, 'S').source, debug.getinfo(main, 1, 'f').func ~= nil end)()",
             "=snippet, true"},
            {"return (debug.traceback(co, 'm', 0):find('yield', 1, true)) ~= nil", "true"},
            {"return debug.traceback(co, 'm', 99), debug.traceback(co, 'm', -5), debug.traceback(fresh, 'm')",
             "m\nstack traceback:, m\nstack traceback:, m\nstack traceback:"},
            {"return type(debug.traceback(co, {})), debug.traceback(co, nil, 1e10)", "table, stack traceback:"},
            {"local main = coroutine.running() return coroutine.wrap(function() "
             "return (debug.traceback(main, 'x', 0):find('main chunk', 1, true)) ~= nil end)()",
             "true"},
            // The coroutine still runs on as it should, and dies as it should.
            {"return coroutine.resume(co)", "false, dead"},
            {"return coroutine.status(co), (debug.traceback(co, 'm', 0):find('error', 1, true)) ~= nil, "
             "debug.getinfo(co, 0, 'n').name",
             "dead, true, error"},
            {"return type(debug.getinfo(co, 1, 'flnStuL').func)", "function"},
            {"return debug.traceback(5), debug.traceback(true)",
             "5\nstack traceback:\n\tsnippet:1: in main chunk\n\t[C]: in ?, true"},
        });
    }

    // The process's standard input is the operator's console.
    TEST(ModuleState, ModulesCannotReadTheConsole)
    {
        LuaHarness harness;
        // Standard input is taken away: io.stdin is nil, and reading through the default input
        // raises 'standard input file is closed'. io.write and the stdout and stderr handles are
        // still files.
        ExpectLua(harness, {
            {"return io.stdin", "nil"},
            {"return io.read()", "error: snippet:1: standard input file is closed"},
            {"return io.read('*a')", "error: snippet:1: standard input file is closed"},
            {"return io.lines()", "error: attempt to use a closed file"},
            {"return pcall(io.lines)", "false, attempt to use a closed file"},
            {"return io.type(io.write('')), io.type(io.stdout), io.type(io.stderr)", "file, file, file"},
        });
    }

    TEST(ModuleState, UnrestrictedStateKeepsTheLibraries)
    {
        // Unrestricted, the whole io, os and debug libraries stay and stdin is a file.
        // package.loadlib and searchpath are still nil, and a binary chunk made by string.dump
        // loads.
        LuaHarness harness(unrestricted);
        ExpectLua(harness, {
            {"return type(loadfile), type(dofile), type(os.getenv), type(io.popen)",
             "function, function, function, function"},
            {"return type(debug.setupvalue), type(debug.getregistry)", "function, function"},
            {"return io.type(io.stdin)", "file"},
            {"return package.loadlib, package.searchpath", "nil, nil"},
            {"return load(string.dump(function() return 7 end))()", "7"},
        });
    }

    // Lua 5.2 does not verify compiled chunks: crafted bytecode corrupts
    // memory, so only text loads.
    TEST(ModuleState, CompiledChunksAreRefused)
    {
        LuaHarness harness;
        harness.WriteModuleFile("server/packages/compiled.lua", "");
        // A binary chunk is refused whichever mode the script asks for, 'b' included, and
        // loadstring refuses it the same way. The message always reports mode 't', so the server's
        // text-only mode takes the place of the script's.
        ExpectLua(harness, {
            {"return load(string.dump(function() return 7 end))",
             "nil, attempt to load a binary chunk (mode is 't')"},
            {"return load(string.dump(function() return 7 end), 'x', 'b')",
             "nil, attempt to load a binary chunk (mode is 't')"},
            {"return loadstring(string.dump(function() return 7 end))",
             "nil, attempt to load a binary chunk (mode is 't')"},
            // An environment given to load still applies.
            {"return load('return x', 'c', 't', {x = 5})()", "5"},
            {"return load('return x', 'c', nil, {x = 6})()", "6"},
        });

        // A compiled file reached through require.
        const std::string dump = harness.Run("return string.dump(function() return 7 end)");
        // The snippet returns the dump, and the harness's result text is written back as the
        // module file, so require meets compiled bytes.
        harness.WriteModuleFile("server/packages/compiled.lua", dump);
        const std::string result = harness.Run("return pcall(require, 'compiled')");
        // The error comes through require's file loader, so the text-only mode applies to package
        // files as well.
        EXPECT_NE(result.find("false, error loading module 'compiled' from file"), std::string::npos) << result;
        EXPECT_NE(result.find("attempt to load a binary chunk"), std::string::npos) << result;
    }

    // The state's module link is the server's own, not the script global.
    TEST(ModuleState, ModuleLinkIgnoresTheScriptGlobal)
    {
        LuaHarness harness;
        // Assigning the global returns nothing, and GetModuleFromState still gives the harness's
        // module. With the global removed, require still searches this module's own package
        // folder.
        EXPECT_EQ(harness.Run("__MODULE_INSTANCE = __SERVICE_INSTANCE"), "");
        EXPECT_EQ(vesk::lua::GetModuleFromState(harness.State()), &harness.GetModule());
        EXPECT_EQ(harness.Run("__MODULE_INSTANCE = nil return select(2, pcall(require, 'nothing')):find('" +
                              harness.ModulePath() + "/server/packages/nothing.lua', 1, true) ~= nil"),
                  "true");

        // A bare state whose __MODULE_INSTANCE global points at a real module is still refused
        // with runtime_error, so the global alone never supplies the link.
        std::unique_ptr<lua_State, decltype(&lua_close)> plain(luaL_newstate(), &lua_close);
        lua_pushlightuserdata(plain.get(), &harness.GetModule());
        lua_setglobal(plain.get(), "__MODULE_INSTANCE");
        try
        {
            vesk::lua::GetModuleFromState(plain.get());
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Failed to get Lua module from state!");
        }
    }

    // The message handler reads its global raw: a metatable on _G must not
    // run script code inside the server's own look-up.
    TEST(ModuleState, ErrorHandlerRunsNoScriptCode)
    {
        LuaHarness harness;
        // With __BASE_PATH gone, an ordinary read of it would miss and call the __index function,
        // which sets touched. The handler must leave touched false.
        harness.Run("__BASE_PATH = nil touched = false "
                    "setmetatable(_G, {__index = function(t, k) rawset(t, 'touched', true) end})");
        lua_State* L = harness.State();
        // The handler sits at index 1 and the chunk above it, so at the time of the call -2 names
        // the handler.
        lua_pushcfunction(L, &vesk::lua::LuaErrorHandler);
        luaL_loadstring(L, "error('boom')");
        EXPECT_NE(lua_pcall(L, 0, 0, -2), LUA_OK);
        // With no base path, the chunk name stays as Lua writes it for a string chunk, beginning
        // with '[stri'.
        EXPECT_EQ(std::string(lua_tostring(L, -1)).substr(0, 5), "[stri");
        // Pops the message and the handler, leaving the harness's stack as it was.
        lua_pop(L, 2);
        EXPECT_EQ(harness.Run("return rawget(_G, 'touched')"), "false");
    }

    TEST(ModuleState, PanicIsLoggedBeforeTheProcessEnds)
    {
        vesk::test::LogCapture log;
        std::unique_ptr<lua_State, decltype(&lua_close)> L(luaL_newstate(), &lua_close);
        lua_pushliteral(L.get(), "not enough memory");
        // The handler is called directly with the message on top of the stack, so the test can
        // read what it logged.
        vesk::lua::PanicHandler(L.get());
        EXPECT_NE(log.Text().find("[fatal] Unprotected Lua error, the process ends: not enough memory"),
                  std::string::npos);
    }

    TEST(ProtectedWrites, ErrorsComeBackAsExceptionsWithTheStackRestored)
    {
        std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
        lua_State* L = state.get();
        lua_pushinteger(L, 1);
        try
        {
            // RunProtected moves nargs values off the top into a protected call of the function
            // and leaves nresults values. On an error it throws runtime_error with the Lua message
            // and drops what the function pushed, so here the stack is back to the one integer.
            vesk::lua::RunProtected(L, 0, 0, [](lua_State* L) {
                lua_newtable(L);
                luaL_error(L, "refused");
            });
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "refused");
        }
        EXPECT_EQ(lua_gettop(L), 1);

        lua_pushinteger(L, 20);
        // The stack starts as [1, 20]. The 20 is passed and seen by the function at its own index
        // 1, and 21 comes back, giving [1, 21] and a top of 2.
        vesk::lua::RunProtected(L, 1, 1, [](lua_State* L) { lua_pushinteger(L, lua_tointeger(L, 1) + 1); });
        EXPECT_EQ(lua_tointeger(L, -1), 21);
        EXPECT_EQ(lua_gettop(L), 2);
    }

    // A script finaliser that raises while the server allocates in the
    // state: unprotected, Lua would abort the process.
    TEST(ProtectedWrites, RaisingFinalisersReachTheServerAsExceptions)
    {
        LuaHarness harness;
        // A hundred unreachable tables whose finalisers raise wait for the next collection.
        harness.Run("for i = 1, 100 do setmetatable({}, {__gc = function() error('finaliser') end}) end");
        lua_State* L = harness.State();
        const int top = lua_gettop(L);
        try
        {
            // The allocations start a collection inside the protected call. In Lua 5.2 an error in
            // a __gc metamethod propagates to the code that triggered the collection, so it
            // surfaces as the runtime_error. The stack returns to its old top, and the state still
            // runs code.
            vesk::lua::RunProtected(L, 0, 0, [](lua_State* L) {
                for (int i = 0; i < 100000; ++i)
                {
                    lua_createtable(L, 0, 4);
                    lua_pop(L, 1);
                }
            });
            ADD_FAILURE() << "no finaliser ran";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string(e.what()).find("finaliser"), std::string::npos) << e.what();
        }
        EXPECT_EQ(lua_gettop(L), top);
        EXPECT_EQ(harness.Run("return 1"), "1");
    }

    TEST(ErrorText, OnlyStringsAndNumbers)
    {
        std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
        lua_State* L = state.get();
        lua_pushnumber(L, 5);
        lua_newtable(L);
        lua_pushliteral(L, "text");
        // A number's text is made without converting the stack slot in place as lua_tostring
        // would, so the slot is still a number afterwards.
        EXPECT_EQ(vesk::lua::ErrorText(L, 1), "5");
        EXPECT_EQ(lua_type(L, 1), LUA_TNUMBER);
        // A table gives the fixed text and a negative index reads from the top. None of the calls
        // changes the stack size.
        EXPECT_EQ(vesk::lua::ErrorText(L, 2), "Error with unknown cause");
        EXPECT_EQ(vesk::lua::ErrorText(L, -1), "text");
        EXPECT_EQ(lua_gettop(L), 3);
    }
}
