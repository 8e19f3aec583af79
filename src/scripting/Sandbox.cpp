#include "scripting/Sandbox.h"

#include "scripting/Module.h"

#include <lua.hpp>

#include <cstdio>
#include <exception>
#include <string>

namespace vesk::lua
{
    namespace
    {
        void SetField(lua_State* L, int table, const char* name)
        {
            lua_setfield(L, table < 0 ? table - 1 : table, name);
        }

        void ClearFields(lua_State* L, const char* library, std::initializer_list<const char*> names)
        {
            lua_getglobal(L, library);
            for (const char* name : names)
            {
                lua_pushnil(L);
                SetField(L, -1, name);
            }
            lua_pop(L, 1);
        }

        // Finds name in the module's templates of the kind through the hook;
        // nullptr (after pushing the tried names) when none has it. Errors
        // come back as text, raised by the caller once no C++ object is alive.
        const char* FindFile(lua_State* L, const char* name, const char* kind, std::string& error)
        {
            try
            {
                lua_getglobal(L, "package");
                lua_getfield(L, -1, kind);
                const char* path = lua_tostring(L, -1);
                lua_pop(L, 2);
                return SearchPathHook(L, name, kind, path ? path : "", ".", LUA_DIRSEP);
            }
            catch (const std::exception& e)
            {
                error = e.what();
                return nullptr;
            }
        }

        int LoadFailed(lua_State* L, const char* filename)
        {
            return luaL_error(L, "error loading module " LUA_QS " from file " LUA_QS ":\n\t%s", lua_tostring(L, 1),
                              filename, lua_tostring(L, -1));
        }

        int SearchLua(lua_State* L)
        {
            const char* name = luaL_checkstring(L, 1);
            const char* filename = nullptr;
            const char* mode = nullptr;
            {
                std::string error;
                filename = FindFile(L, name, "path", error);
                if (!error.empty())
                {
                    lua_pushlstring(L, error.data(), error.size());
                    goto raise;
                }
                if (filename)
                    mode = GetModuleFromState(L)->GetChunkMode();
            }
            if (!filename)
                return 1;
            if (luaL_loadfilex(L, filename, mode) != LUA_OK)
                return LoadFailed(L, filename);
            lua_pushstring(L, filename);
            return 2;
        raise:
            return lua_error(L);
        }

        // Native libraries load through the library loader that the sandbox
        // took out of package (upvalue 1), from the module's templates only.
        int SearchNative(lua_State* L)
        {
            const char* name = luaL_checkstring(L, 1);
            const char* filename = nullptr;
            {
                std::string error;
                filename = FindFile(L, name, "cpath", error);
                if (!error.empty())
                {
                    lua_pushlstring(L, error.data(), error.size());
                    goto raise;
                }
            }
            if (!filename)
                return 1;
            lua_pushvalue(L, lua_upvalueindex(1));
            lua_pushstring(L, filename);
            luaL_gsub(L, name, ".", "_");
            lua_pushfstring(L, "luaopen_%s", lua_tostring(L, -1));
            lua_remove(L, -2);
            lua_call(L, 2, 2);
            if (!lua_isfunction(L, -2))
                return LoadFailed(L, filename);
            lua_pop(L, 1);
            lua_pushstring(L, filename);
            return 2;
        raise:
            return lua_error(L);
        }

        // load and loadstring with the mode forced to text (upvalue 1 is the
        // library's own load).
        int LoadText(lua_State* L)
        {
            if (lua_gettop(L) < 3)
                lua_settop(L, 3);
            lua_pushliteral(L, "t");
            lua_replace(L, 3);
            lua_pushvalue(L, lua_upvalueindex(1));
            lua_insert(L, 1);
            lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
            return lua_gettop(L);
        }

        void ReplaceLoaders(lua_State* L)
        {
            lua_getglobal(L, "load");
            lua_pushvalue(L, -1);
            lua_pushcclosure(L, &LoadText, 1);
            lua_setglobal(L, "load");
            // The compatibility alias takes no mode, so it gets the same guard.
            lua_pushcclosure(L, &LoadText, 1);
            lua_setglobal(L, "loadstring");
            lua_pushnil(L);
            lua_setglobal(L, "loadfile");
            lua_pushnil(L);
            lua_setglobal(L, "dofile");
        }

        // traceback and getinfo only: the rest reaches upvalues, metatables
        // and the registry of the server's own values.
        void RestrictDebug(lua_State* L)
        {
            lua_getglobal(L, LUA_DBLIBNAME);
            lua_createtable(L, 0, 2);
            for (const char* name : {"traceback", "getinfo"})
            {
                lua_getfield(L, -2, name);
                lua_setfield(L, -2, name);
            }
            lua_pushvalue(L, -1);
            lua_setglobal(L, LUA_DBLIBNAME);
            lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
            lua_insert(L, -2);
            lua_setfield(L, -2, LUA_DBLIBNAME);
            lua_pop(L, 2);
        }

        void InstallSearchers(lua_State* L, int package)
        {
            lua_getfield(L, package, "searchers");
            lua_pushcfunction(L, &SearchLua);
            lua_rawseti(L, -2, 2);
            lua_getfield(L, package, "loadlib");
            lua_pushcclosure(L, &SearchNative, 1);
            lua_rawseti(L, -2, 3);
            // The all-in-one searcher would load any library on package.cpath.
            lua_pushnil(L);
            lua_rawseti(L, -2, 4);
            lua_pop(L, 1);
        }
    }

    void OpenSandboxedLibraries(lua_State* L, const Module& module)
    {
        static const luaL_Reg libraries[] = {
            {"_G", luaopen_base},
            {LUA_COLIBNAME, luaopen_coroutine},
            {LUA_TABLIBNAME, luaopen_table},
            {LUA_IOLIBNAME, luaopen_io},
            {LUA_STRLIBNAME, luaopen_string},
            {LUA_BITLIBNAME, luaopen_bit32},
            {LUA_MATHLIBNAME, luaopen_math},
            {LUA_OSLIBNAME, luaopen_os},
            {LUA_LOADLIBNAME, luaopen_package},
            {LUA_DBLIBNAME, luaopen_debug},
        };
        for (const auto& library : libraries)
        {
            luaL_requiref(L, library.name, library.func, 1);
            lua_pop(L, 1);
        }

        lua_getglobal(L, LUA_LOADLIBNAME);
        const int package = lua_gettop(L);
        const std::string path = Module::BuildSearchPath("path", &module);
        lua_pushlstring(L, path.data(), path.size());
        lua_setfield(L, package, "path");
        InstallSearchers(L, package);
        lua_pushnil(L);
        lua_setfield(L, package, "loadlib");
        lua_pushnil(L);
        lua_setfield(L, package, "searchpath");
        lua_pop(L, 1);

        if (module.IsUnrestricted())
            return;
        ReplaceLoaders(L);
        ClearFields(L, LUA_IOLIBNAME, {"popen", "tmpfile", "input", "output"});
        ClearFields(L, LUA_OSLIBNAME, {"execute", "exit", "getenv", "remove", "rename", "setlocale", "tmpname"});
        RestrictDebug(L);
    }

    const char* SearchPathHook(lua_State* L, const char* name, const char* kind, const char* path,
                               const char* separator, const char* directorySeparator)
    {
        // The path the library passed in is ignored: it is the script's to
        // change.
        const std::string own = Module::BuildSearchPath(kind, GetModuleFromState(L));
        if (own.empty())
        {
            lua_pushliteral(L, "");
            return nullptr;
        }
        return SearchPathOrig(L, name, own.c_str(), separator, directorySeparator);
    }

    const char* SearchPathOrig(lua_State* L, const char* name, const char* path, const char* separator,
                               const char* directorySeparator)
    {
        std::string file = name;
        if (*separator)
        {
            const std::string from = separator;
            for (size_t at = 0; (at = file.find(from, at)) != std::string::npos; at += std::char_traits<char>::length(directorySeparator))
                file.replace(at, from.size(), directorySeparator);
        }

        std::string tried;
        const std::string templates = path;
        size_t start = 0;
        while (start < templates.size())
        {
            size_t end = templates.find(';', start);
            if (end == std::string::npos)
                end = templates.size();
            std::string candidate = templates.substr(start, end - start);
            start = end + 1;
            if (candidate.empty())
                continue;
            for (size_t at = 0; (at = candidate.find('?', at)) != std::string::npos; at += file.size())
                candidate.replace(at, 1, file);
            if (FILE* f = std::fopen(candidate.c_str(), "r"))
            {
                std::fclose(f);
                return lua_pushlstring(L, candidate.data(), candidate.size());
            }
            tried += "\n\tno file '" + candidate + "'";
        }
        lua_pushlstring(L, tried.data(), tried.size());
        return nullptr;
    }
}
