#include "scripting/StateClose.h"

#include "scripting/ScriptReference.h"

#include <lua.hpp>
#include <luabind/detail/class_rep.hpp>

#include <cstddef>

namespace vesk::lua
{
    namespace
    {
        // Their addresses are the registry keys of the globals the server set,
        // of its classes' tables and of the string methods as they were then.
        const char serverGlobalsKey = 0;
        const char classTablesKey = 0;
        const char stringMethodsKey = 0;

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

        // Pushes what strings index (the string library's table), or nil.
        void PushStringMethods(lua_State* L)
        {
            lua_pushliteral(L, "");
            if (lua_getmetatable(L, -1))
            {
                lua_pushliteral(L, "__index");
                lua_rawget(L, -2);
                lua_remove(L, -2);
            }
            else
                lua_pushnil(L);
            lua_remove(L, -2);
        }

        luabind::detail::class_rep* ClassAt(lua_State* L, int index)
        {
            if (!luabind::detail::is_class_rep(L, index))
                return nullptr;
            return static_cast<luabind::detail::class_rep*>(lua_touserdata(L, index));
        }

        // A class's two tables take what a script assigns to the class
        // (`Vector3.x = v`), a place only the binding library reaches.
        void PushClassTables(lua_State* L, const luabind::detail::class_rep& cls)
        {
            cls.get_table(L);
            cls.get_default_table(L);
        }

        int SnapshotGlobals(lua_State* L)
        {
            lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
            ReplaceByCopy(L, [](lua_State* state, int index) { return !MayReachScriptObjects(state, index); });

            // The classes among them, each with copies of its tables.
            lua_newtable(L);
            lua_pushnil(L);
            while (lua_next(L, -3))
            {
                if (const luabind::detail::class_rep* cls = ClassAt(L, -1))
                {
                    lua_createtable(L, 2, 0);
                    PushClassTables(L, *cls);
                    ReplaceByCopy(L, [](lua_State*, int) { return true; });
                    lua_rawseti(L, -3, 2);
                    ReplaceByCopy(L, [](lua_State*, int) { return true; });
                    lua_rawseti(L, -2, 1);
                    lua_rawset(L, -4);
                }
                else
                    lua_pop(L, 1);
            }
            lua_rawsetp(L, LUA_REGISTRYINDEX, &classTablesKey);
            lua_rawsetp(L, LUA_REGISTRYINDEX, &serverGlobalsKey);

            // The string library's functions and the server's helpers among
            // them, all C functions: a Lua function would keep the globals
            // that scripts fill through its environment.
            PushStringMethods(L);
            ReplaceByCopy(L, [](lua_State* state, int index) { return lua_iscfunction(state, index) != 0; });
            lua_rawsetp(L, LUA_REGISTRYINDEX, &stringMethodsKey);
            return 0;
        }

        // Makes the table at -2 hold exactly what the table at -1 holds, and
        // pops both.
        void RestoreTable(lua_State* L)
        {
            lua_pushnil(L);
            while (lua_next(L, -3))
            {
                lua_pop(L, 1);
                lua_pushvalue(L, -1);
                lua_pushnil(L);
                lua_rawset(L, -5);
            }
            lua_pushnil(L);
            while (lua_next(L, -2))
            {
                lua_pushvalue(L, -2);
                lua_insert(L, -2);
                lua_rawset(L, -5);
            }
            lua_pop(L, 2);
        }

        void RestoreClassTables(lua_State* L)
        {
            lua_rawgetp(L, LUA_REGISTRYINDEX, &classTablesKey);
            if (!lua_istable(L, -1))
            {
                lua_pop(L, 1);
                return;
            }
            lua_pushnil(L);
            while (lua_next(L, -2))
            {
                if (const luabind::detail::class_rep* cls = ClassAt(L, -2))
                {
                    cls->get_table(L);
                    lua_rawgeti(L, -2, 1);
                    RestoreTable(L);
                    cls->get_default_table(L);
                    lua_rawgeti(L, -2, 2);
                    RestoreTable(L);
                }
                lua_pop(L, 1);
            }
            lua_pop(L, 1);
        }

        // Points the state's roots away from everything scripts made: the
        // globals and classes become the server's own again, the loaded
        // libraries are forgotten, what C++ objects hold is let go of and
        // strings index a copy of the string methods the server gave them,
        // so that finalisers still call them as methods. The finalisers keep
        // their globals through their environment.
        int DetachScriptRoots(lua_State* L)
        {
            lua_rawgetp(L, LUA_REGISTRYINDEX, &serverGlobalsKey);
            ReplaceByCopy(L, [](lua_State*, int) { return true; });
            lua_rawseti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);

            RestoreClassTables(L);
            LetGoOfHeldValues(L);

            lua_newtable(L);
            lua_setfield(L, LUA_REGISTRYINDEX, "_LOADED");

            lua_pushliteral(L, "");
            lua_newtable(L);
            lua_rawgetp(L, LUA_REGISTRYINDEX, &stringMethodsKey);
            if (lua_istable(L, -1))
                ReplaceByCopy(L, [](lua_State*, int) { return true; });
            else
            {
                lua_pop(L, 1);
                PushStringMethods(L);
                ReplaceByCopy(L, &IsPlainCFunction);
            }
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
        // made among them, until a round leaves the state exactly as large as
        // the one before (a round that ran finalisers may still grow it: the
        // objects they kept for their call are freed only by the next). Each
        // round detaches the roots again, as the finalisers of the last may
        // have put objects back into them.
        lua_settop(L, 0);
        size_t before = BytesInUse(L);
        for (int round = 0; round < maxRounds; ++round)
        {
            if (!CallProtected(L, &DetachScriptRoots))
                break;
            // A finaliser's error ends its round early; the next one goes on.
            if (!CallProtected(L, &CollectGarbage))
                continue;
            const size_t after = BytesInUse(L);
            if (round > 0 && after == before)
                break;
            before = after;
        }
        lua_close(L);
    }
}
