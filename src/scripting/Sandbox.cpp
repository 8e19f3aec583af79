#include "scripting/Sandbox.h"

#include "core/Server.h"
#include "scripting/ConfinedFolder.h"
#include "scripting/IoLibrary.h"
#include "scripting/Module.h"
#include "scripting/Protected.h"

#include <boost/filesystem/path.hpp>
#include <lua.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace vesk::lua
{
    namespace
    {
        // For frames that hold C++ objects: a memory error comes back as an
        // exception instead of jumping over their destructors.
        const char* PushText(lua_State* L, const std::string& text)
        {
            RunProtected(L, 0, 1, [&text](lua_State* L) { lua_pushlstring(L, text.data(), text.size()); });
            return lua_tostring(L, -1);
        }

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

        // Finds name in the module's templates of the kind through the hook
        // and pushes the file name, or the tried names when none has it; false
        // then. The package table is the searcher's own (upvalue 1): a script
        // may drop or replace the global. A failure comes back as text in
        // error, to be raised once no C++ object of this search is alive.
        bool FindFile(lua_State* L, const char* name, const char* kind, char (&error)[256])
        {
            lua_pushstring(L, kind);
            lua_rawget(L, lua_upvalueindex(1));
            const char* path = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "";
            const char* file = nullptr;
            try
            {
                file = SearchPathHook(L, name, kind, path, ".", LUA_DIRSEP);
            }
            catch (const std::exception& e)
            {
                std::snprintf(error, sizeof error, "%s", e.what());
                return false;
            }
            lua_remove(L, -2);
            return file != nullptr;
        }

        // Text only, should the module be gone (the search has just found it).
        const char* ChunkMode(lua_State* L) noexcept
        {
            try
            {
                return GetModuleFromState(L)->GetChunkMode();
            }
            catch (...)
            {
                return "t";
            }
        }

        int LoadFailed(lua_State* L, const char* filename)
        {
            return luaL_error(L, "error loading module " LUA_QS " from file " LUA_QS ":\n\t%s", lua_tostring(L, 1),
                              filename, lua_tostring(L, -1));
        }

        constexpr int refusedFile = -2;
        constexpr int irregularFile = -3;

        // Opens a file the search found by walking it from the folder of its
        // template (the module folder or the shared package folder), so that
        // a link swapped in after the search cannot lead elsewhere. -1 with
        // error, refusedFile, or irregularFile for what is no file. Runs no
        // Lua.
        int OpenFound(lua_State* L, const char* filename, int& error) noexcept
        {
            try
            {
                const Module* module = GetModuleFromState(L);
                if (!module->GetServer())
                    return refusedFile;
                const std::string file = filename;
                const std::string own = module->GetPath().string() + "/";
                const std::string shared =
                    (fs::path(module->GetServer()->GetBasePath()) / "lua" / "packages").string() + "/";
                ConfinedFolder::Result result;
                if (file.compare(0, own.size(), own) == 0 && module->GetConfinedFolder())
                    result = module->GetConfinedFolder()->Open(file.substr(own.size()), O_RDONLY);
                else if (file.compare(0, shared.size(), shared) == 0)
                    result = ConfinedFolder({shared}).Open(file.substr(shared.size()), O_RDONLY);
                else
                    result.refused = true;
                if (result.refused)
                    return refusedFile;
                if (result.irregular)
                    return irregularFile;
                error = result.error;
                return result.done ? result.fd : -1;
            }
            catch (const std::exception&)
            {
                error = EIO;
                return -1;
            }
        }

        // Reads the file into a Lua string; the handle closes the file should
        // that raise.
        void PushContents(lua_State* L, luaL_Stream* handle)
        {
            luaL_Buffer text;
            luaL_buffinit(L, &text);
            size_t read = 0;
            do
            {
                char* space = luaL_prepbuffer(&text);
                read = std::fread(space, 1, LUAL_BUFFERSIZE, handle->f);
                luaL_addsize(&text, read);
            } while (read == LUAL_BUFFERSIZE);
            luaL_pushresult(&text);
        }

        // As luaL_loadfilex reads a file: a byte-order mark and a first line
        // that begins with '#' are skipped, the line break kept for the line
        // numbers.
        int LoadContents(lua_State* L, int index, const char* filename, const char* mode)
        {
            size_t size = 0;
            const char* text = lua_tolstring(L, index, &size);
            if (size >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0)
            {
                text += 3;
                size -= 3;
            }
            if (size > 0 && *text == '#')
            {
                while (size > 0 && *text != '\n')
                {
                    ++text;
                    --size;
                }
            }
            const char* chunkname = lua_pushfstring(L, "@%s", filename);
            return luaL_loadbufferx(L, text, size, chunkname, mode);
        }

        int SearchLua(lua_State* L)
        {
            const char* name = luaL_checkstring(L, 1);
            char error[256] = "";
            if (!FindFile(L, name, "path", error))
                return *error ? luaL_error(L, "%s", error) : 1;
            const char* filename = lua_tostring(L, -1);
            const char* mode = ChunkMode(L);
            if (std::strcmp(mode, "t") != 0)
            {
                // The operator's unlocked sandbox: files as they are named.
                if (luaL_loadfilex(L, filename, mode) != LUA_OK)
                    return LoadFailed(L, filename);
                lua_pushstring(L, filename);
                return 2;
            }
            luaL_Stream* handle = PushClosedFile(L);
            int failure = 0;
            const int fd = OpenFound(L, filename, failure);
            if (fd == refusedFile)
            {
                lua_pushliteral(L, "not permitted to leave its package folder");
                return LoadFailed(L, filename);
            }
            if (fd == irregularFile)
            {
                lua_pushliteral(L, "not a regular file");
                return LoadFailed(L, filename);
            }
            FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "r");
            if (!file)
            {
                if (fd >= 0)
                {
                    failure = errno;
                    ::close(fd);
                }
                lua_pushfstring(L, "cannot open %s: %s", filename, std::strerror(failure));
                return LoadFailed(L, filename);
            }
            SetFile(handle, file);
            PushContents(L, handle);
            const int readFailure = std::ferror(file) ? errno : 0;
            std::fclose(file);
            // Closed: the collector leaves the handle alone.
            handle->closef = nullptr;
            if (readFailure)
            {
                lua_pushfstring(L, "cannot read %s: %s", filename, std::strerror(readFailure));
                return LoadFailed(L, filename);
            }
            if (LoadContents(L, -1, filename, mode) != LUA_OK)
                return LoadFailed(L, filename);
            lua_pushstring(L, filename);
            return 2;
        }

        // Native libraries load through the library loader that the sandbox
        // took out of package (upvalue 2), from the module's templates only.
        int SearchNative(lua_State* L)
        {
            const char* name = luaL_checkstring(L, 1);
            char error[256] = "";
            if (!FindFile(L, name, "cpath", error))
                return *error ? luaL_error(L, "%s", error) : 1;
            const char* filename = lua_tostring(L, -1);
            lua_pushvalue(L, lua_upvalueindex(2));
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

        void SetInfoField(lua_State* L, const char* name, const char* value)
        {
            lua_pushstring(L, value);
            lua_setfield(L, -2, name);
        }

        void SetInfoField(lua_State* L, const char* name, int value)
        {
            lua_pushinteger(L, value);
            lua_setfield(L, -2, name);
        }

        void SetInfoFlag(lua_State* L, const char* name, bool value)
        {
            lua_pushboolean(L, value);
            lua_setfield(L, -2, name);
        }

        // Moves what lua_getinfo pushed onto L1 into the result table.
        void TakeInfoValue(lua_State* L, lua_State* L1, const char* name)
        {
            if (L == L1)
            {
                lua_pushvalue(L, -2);
                lua_remove(L, -3);
            }
            else
                lua_xmove(L1, L, 1);
            lua_setfield(L, -2, name);
        }

        // Lua 5.2's debug.getinfo, with the option string checked first: an
        // option '>' makes lua_getinfo take a function from the top of the
        // inspected thread's stack, which for a suspended coroutine lies
        // below its frame (and pops the stack past its base on every call).
        int GetInfo(lua_State* L)
        {
            const int thread = lua_type(L, 1) == LUA_TTHREAD ? 1 : 0;
            lua_State* L1 = thread ? lua_tothread(L, 1) : L;
            const char* options = luaL_optstring(L, thread + 2, "flnStu");
            luaL_argcheck(L, !std::strchr(options, '>'), thread + 2, "invalid option '>'");
            // The function and the values of 'f' and 'L' travel over L1.
            if (L1 != L && !lua_checkstack(L1, 3))
                return luaL_error(L, "stack overflow");
            lua_Debug ar;
            const bool fromStack = lua_isnumber(L, thread + 1);
            if (fromStack)
            {
                if (!lua_getstack(L1, lua_tointeger(L, thread + 1), &ar))
                {
                    lua_pushnil(L);
                    return 1;
                }
            }
            else if (lua_isfunction(L, thread + 1))
            {
                lua_pushfstring(L, ">%s", options);
                options = lua_tostring(L, -1);
                lua_pushvalue(L, thread + 1);
                lua_xmove(L, L1, 1);
            }
            else
                return luaL_argerror(L, thread + 1, "function or level expected");
            if (!lua_getinfo(L1, options, &ar))
                return luaL_argerror(L, thread + 2, "invalid option");
            lua_createtable(L, 0, 2);
            if (std::strchr(options, 'S'))
            {
                SetInfoField(L, "source", ar.source);
                SetInfoField(L, "short_src", ar.short_src);
                SetInfoField(L, "linedefined", ar.linedefined);
                SetInfoField(L, "lastlinedefined", ar.lastlinedefined);
                SetInfoField(L, "what", ar.what);
            }
            if (std::strchr(options, 'l'))
                SetInfoField(L, "currentline", ar.currentline);
            if (std::strchr(options, 'u'))
            {
                SetInfoField(L, "nups", ar.nups);
                SetInfoField(L, "nparams", ar.nparams);
                SetInfoFlag(L, "isvararg", ar.isvararg);
            }
            if (std::strchr(options, 'n'))
            {
                SetInfoField(L, "name", ar.name);
                SetInfoField(L, "namewhat", ar.namewhat);
            }
            if (std::strchr(options, 't'))
                SetInfoFlag(L, "istailcall", ar.istailcall);
            if (std::strchr(options, 'L'))
                TakeInfoValue(L, L1, "activelines");
            if (std::strchr(options, 'f'))
            {
                // A native function on a stack trusts the frame that called
                // it (the binding layer's metamethods, the server's protected
                // bodies): handed to a script, it would be called with
                // anything. A function asked about by value is the caller's
                // own already.
                if (fromStack && L == L1 && lua_iscfunction(L, -2))
                    lua_remove(L, -2);
                else if (fromStack && L != L1 && lua_iscfunction(L1, -1))
                    lua_pop(L1, 1);
                else
                    TakeInfoValue(L, L1, "func");
            }
            return 1;
        }

        // traceback and getinfo only: the rest reaches upvalues, metatables
        // and the registry of the server's own values.
        void RestrictDebug(lua_State* L)
        {
            lua_getglobal(L, LUA_DBLIBNAME);
            lua_createtable(L, 0, 2);
            lua_getfield(L, -2, "traceback");
            lua_setfield(L, -2, "traceback");
            lua_pushcfunction(L, &GetInfo);
            lua_setfield(L, -2, "getinfo");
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
            lua_pushvalue(L, package);
            lua_pushcclosure(L, &SearchLua, 1);
            lua_rawseti(L, -2, 2);
            lua_pushvalue(L, package);
            lua_getfield(L, package, "loadlib");
            lua_pushcclosure(L, &SearchNative, 2);
            lua_rawseti(L, -2, 3);
            // The all-in-one searcher would load any library on package.cpath.
            lua_pushnil(L);
            lua_rawseti(L, -2, 4);
            lua_pop(L, 1);
        }

        // The operator's console is the process's standard input: a module
        // gets no handle of it, and the default input file the io library
        // reads without a file is a closed one, so io.read and io.lines()
        // fail at once instead of waiting for (and taking) a console line.
        void CloseConsoleInput(lua_State* L)
        {
            ClearFields(L, LUA_IOLIBNAME, {"stdin"});
            PushClosedFile(L);
            lua_setfield(L, LUA_REGISTRYINDEX, "_IO_input");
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
        CloseConsoleInput(L);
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
            PushText(L, "");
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
            // Without blocking: a fifo waits for a writer when opened to read.
            const int fd = ::open(candidate.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0)
            {
                ::close(fd);
                return PushText(L, candidate);
            }
            tried += "\n\tno file '" + candidate + "'";
        }
        PushText(L, tried);
        return nullptr;
    }
}
