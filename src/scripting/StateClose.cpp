#include "scripting/StateClose.h"

#include <lua.hpp>

#include <cstddef>

namespace vesk::lua
{
    namespace
    {
        // Its address is the registry key of the globals the server set.
        const char serverGlobalsKey = 0;

        // Finalisers that make objects with finalisers, round after round,
        // are given up on after this many.
        const int maxRounds = 16;

        // Whether a value can lead on to anything a script made: tables and
        // functions can, through their fields and upvalues.
        bool MayReachScriptObjects(lua_State* L, int index)
        {
            const int type = lua_type(L, index);
            return type == LUA_TTABLE || type == LUA_TFUNCTION || type == LUA_TTHREAD;
        }

        // A library's own function: C, without upvalues (coroutine.wrap gives
        // a C function whose upvalue is a script thread).
        bool IsPlainCFunction(lua_State* L, int index)
        {
            if (!lua_iscfunction(L, index))
                return false;
            if (!lua_getupvalue(L, index, 1))
                return true;
            lua_pop(L, 1);
            return false;
        }

        // Copies the entries of the table at -1 that keep passes into a new
        // table, which replaces it.
        template <typename Keep>
        void ReplaceByCopy(lua_State* L, Keep keep)
        {
            lua_newtable(L);
            if (lua_istable(L, -2))
            {
                lua_pushnil(L);
                while (lua_next(L, -3))
                {
                    if (keep(L, -1))
                    {
                        lua_pushvalue(L, -2);
                        lua_insert(L, -2);
                        lua_rawset(L, -4);
                    }
                    else
                        lua_pop(L, 1);
                }
            }
            lua_remove(L, -2);
        }

        int SnapshotGlobals(lua_State* L)
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
            ReplaceByCopy(L, [](lua_State* state, int index) { return !MayReachScriptObjects(state, index); });
            lua_rawsetp(L, LUA_REGISTRYINDEX, &serverGlobalsKey);
            return 0;
        }

        // Points the state's roots away from everything scripts made: the
        // globals become the server's own again, the loaded libraries are
        // forgotten and strings index a copy of the string library's own
        // functions. The finalisers keep their globals through their
        // environment.
        int DetachScriptRoots(lua_State* L)
        {
            lua_rawgetp(L, LUA_REGISTRYINDEX, &serverGlobalsKey);
            ReplaceByCopy(L, [](lua_State*, int) { return true; });
            lua_rawseti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);

            lua_newtable(L);
            lua_setfield(L, LUA_REGISTRYINDEX, "_LOADED");

            lua_pushliteral(L, "");
            lua_newtable(L);
            if (lua_getmetatable(L, -2))
            {
                lua_pushliteral(L, "__index");
                lua_rawget(L, -2);
                lua_remove(L, -2);
            }
            else
                lua_pushnil(L);
            ReplaceByCopy(L, &IsPlainCFunction);
            lua_setfield(L, -2, "__index");
            lua_setmetatable(L, -2);
            lua_pop(L, 1);
            return 0;
        }

        int CollectGarbage(lua_State* L)
        {
            lua_gc(L, LUA_GCCOLLECT, 0);
            return 0;
        }

        size_t BytesInUse(lua_State* L)
        {
            return static_cast<size_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 +
                   static_cast<size_t>(lua_gc(L, LUA_GCCOUNTB, 0));
        }

        // Every write into the state here is protected; an error is dropped.
        bool CallProtected(lua_State* L, lua_CFunction function)
        {
            lua_pushcfunction(L, function);
            if (lua_pcall(L, 0, 0, 0) == LUA_OK)
                return true;
            lua_pop(L, 1);
            return false;
        }
    }

    void KeepServerGlobals(lua_State* L)
    {
        lua_pushcfunction(L, &SnapshotGlobals);
        lua_call(L, 0, 0);
    }

    void CloseState(lua_State* L)
    {
        // Lua finalises what a closing state holds, but sweeps whatever those
        // finalisers make meanwhile unfinalised, so the C++ side of an API
        // object made then would never be freed. The scripts' objects are
        // therefore collected first, while the state is whole: each round
        // finalises what has become unreachable, the objects the round before
        // made among them, until a round frees nothing.
        lua_settop(L, 0);
        if (CallProtected(L, &DetachScriptRoots))
        {
            size_t before = BytesInUse(L);
            for (int round = 0; round < maxRounds; ++round)
            {
                // A finaliser's error ends its round early; the next one goes on.
                if (!CallProtected(L, &CollectGarbage))
                    continue;
                const size_t after = BytesInUse(L);
                if (round > 0 && after >= before)
                    break;
                before = after;
            }
        }
        lua_close(L);
    }
}
