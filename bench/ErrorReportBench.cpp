// The message handler's report of an error deep in a script: the benchmark
// loop runs at the bottom of a recursion, so that only the report is timed.
#include "scripting/ScriptErrors.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <memory>
#include <string>

namespace
{
    // Upvalue 1: the benchmark state.
    int ReportRepeatedly(lua_State* L)
    {
        auto& state = *static_cast<benchmark::State*>(lua_touserdata(L, lua_upvalueindex(1)));
        size_t length = 0;
        for (auto _ : state)
        {
            lua_pushcfunction(L, &vesk::lua::LuaErrorHandler);
            lua_pushliteral(L, "deep");
            lua_call(L, 1, 1);
            length = lua_rawlen(L, -1);
            lua_pop(L, 1);
        }
        state.counters["report bytes"] = static_cast<double>(length);
        return 0;
    }

    void BM_DeepErrorReport(benchmark::State& state)
    {
        std::unique_ptr<lua_State, decltype(&lua_close)> owner(luaL_newstate(), &lua_close);
        lua_State* L = owner.get();
        luaL_openlibs(L);
        lua_pushlightuserdata(L, &state);
        lua_pushcclosure(L, &ReportRepeatedly, 1);
        lua_setglobal(L, "report");
        const std::string chunk = "local function down(n)\n"
                                  "  if n == 0 then report() return 0 end\n"
                                  "  return 1 + down(n - 1)\n"
                                  "end\n"
                                  "down(" + std::to_string(state.range(0)) + ")\n";
        if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=deep") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK)
            state.SkipWithError(lua_tostring(L, -1));
    }
    BENCHMARK(BM_DeepErrorReport)->Arg(10)->Arg(40000)->Unit(benchmark::kMicrosecond);
}
