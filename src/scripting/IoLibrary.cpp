#include "scripting/IoLibrary.h"

#include "scripting/Module.h"

#include <boost/filesystem/operations.hpp>
#include <lua.hpp>
#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace vesk::lua
{
    namespace
    {
        // As the standard library's own: the io methods call it through the
        // handle.
        int CloseFile(lua_State* L)
        {
            auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
            const int result = std::fclose(stream->f);
            return luaL_fileresult(L, result == 0, nullptr);
        }

        bool IsValidMode(const char* mode)
        {
            if (*mode == '\0' || !std::strchr("rwa", *mode++))
                return false;
            if (*mode == '+')
                ++mode;
            if (*mode == 'b')
                ++mode;
            return *mode == '\0';
        }

        int OpenFlags(const char* mode)
        {
            const bool update = std::strchr(mode, '+') != nullptr;
            switch (mode[0])
            {
            case 'r':
                return update ? O_RDWR : O_RDONLY;
            case 'w':
                return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            default:
                return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            }
        }

        // A confined open never follows a link as its last component: the
        // test resolved it, and a link put there since is refused.
        FILE* OpenConfined(const fs::path& path, const char* mode)
        {
            boost::system::error_code error;
            fs::path target = path;
            if (fs::is_symlink(path, error))
                target = fs::canonical(path, error);
            const int fd = ::open(target.c_str(), OpenFlags(mode) | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0)
                return nullptr;
            FILE* file = ::fdopen(fd, mode);
            if (!file)
            {
                const int saved = errno;
                ::close(fd);
                errno = saved;
            }
            return file;
        }

        enum class Outcome
        {
            Done,
            Missing,
            Refused,
            Failed,
        };

        // The C++ half of io.open; Lua errors are raised by the caller once
        // nothing here is alive.
        Outcome Open(lua_State* L, const char* name, const char* mode, FILE*& file, std::string& error)
        {
            try
            {
                const Module* module = GetModuleFromState(L);
                const fs::path path = module->GetPath() / name;
                const bool unrestricted = module->IsUnrestricted();
                // Before the existence test, so that a script cannot probe
                // for files outside its folder.
                if (!unrestricted && !module->IsPathConfined(path))
                    return Outcome::Refused;
                boost::system::error_code status;
                if (std::strchr(mode, 'r') && !fs::exists(path, status))
                    return Outcome::Missing;
                errno = 0;
                file = unrestricted ? std::fopen(path.c_str(), mode) : OpenConfined(path, mode);
                return Outcome::Done;
            }
            catch (const std::exception& e)
            {
                error = e.what();
                return Outcome::Failed;
            }
        }

        int IoOpen(lua_State* L)
        {
            const char* name = luaL_checkstring(L, 1);
            const char* mode = luaL_optstring(L, 2, "r");
            auto* stream = static_cast<luaL_Stream*>(lua_newuserdata(L, sizeof(luaL_Stream)));
            stream->f = nullptr;
            stream->closef = nullptr;
            luaL_setmetatable(L, LUA_FILEHANDLE);
            if (!IsValidMode(mode))
                return luaL_error(L, "invalid mode '%s' (should match '[rwa]%%+?b?')", mode);

            FILE* file = nullptr;
            Outcome outcome;
            {
                std::string error;
                outcome = Open(L, name, mode, file, error);
                if (outcome == Outcome::Failed)
                    lua_pushlstring(L, error.data(), error.size());
            }
            switch (outcome)
            {
            case Outcome::Failed:
                return lua_error(L);
            case Outcome::Refused:
                return luaL_error(L, "io.open is not permitted to leave module path");
            case Outcome::Missing:
                errno = ENOENT;
                return luaL_fileresult(L, 0, name);
            case Outcome::Done:
                break;
            }
            if (!file)
                return luaL_fileresult(L, 0, name);
            stream->f = file;
            stream->closef = &CloseFile;
            return 1;
        }

        // The C++ half of io.lines: the file to hand to the library's own
        // line iterator.
        Outcome FindLines(lua_State* L, const char* name, std::string& file, std::string& error)
        {
            try
            {
                const Module* module = GetModuleFromState(L);
                const fs::path path = module->GetPath() / name;
                if (!module->IsUnrestricted())
                {
                    if (!module->IsPathConfined(path))
                        return Outcome::Refused;
                }
                boost::system::error_code status;
                if (!fs::exists(path, status))
                    return Outcome::Missing;
                // A confined link is read through its resolved target, which
                // the test above has seen.
                file = module->IsUnrestricted() || !fs::is_symlink(path, status) ? path.string()
                                                                                  : fs::canonical(path).string();
                return Outcome::Done;
            }
            catch (const std::exception& e)
            {
                error = e.what();
                return Outcome::Failed;
            }
        }

        // Upvalue 1: the library's own io.lines.
        int IoLines(lua_State* L)
        {
            if (lua_isnoneornil(L, 1))
            {
                lua_pushvalue(L, lua_upvalueindex(1));
                lua_insert(L, 1);
                lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
                return lua_gettop(L);
            }
            const char* name = luaL_checkstring(L, 1);
            // The library's own test, made here so that the error names this
            // function.
            luaL_argcheck(L, lua_gettop(L) - 1 <= LUA_MINSTACK - 3, LUA_MINSTACK - 3, "too many options");
            Outcome outcome;
            {
                std::string file, error;
                outcome = FindLines(L, name, file, error);
                if (outcome == Outcome::Failed)
                    lua_pushlstring(L, error.data(), error.size());
                else if (outcome == Outcome::Done)
                    lua_pushlstring(L, file.data(), file.size());
            }
            switch (outcome)
            {
            case Outcome::Failed:
                return lua_error(L);
            case Outcome::Refused:
                return luaL_error(L, "io.lines not permitted to leave module path");
            case Outcome::Missing:
                return luaL_error(L, "%s - file not found", name);
            case Outcome::Done:
                break;
            }
            lua_replace(L, 1);
            lua_pushvalue(L, lua_upvalueindex(1));
            lua_insert(L, 1);
            lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
            return lua_gettop(L);
        }

        // Bound functions: the binding layer turns these exceptions into
        // script errors.
        const Module& CheckedModule(lua_State* L, const fs::path& path)
        {
            const Module& module = *GetModuleFromState(L);
            if (!module.IsUnrestricted() && !module.IsPathConfined(module.GetPath() / path))
                throw std::runtime_error("path not permitted to leave module path");
            return module;
        }

        template <typename Test>
        luabind::object ListEntries(lua_State* L, const std::string& path, Test test)
        {
            const fs::path dir = CheckedModule(L, path).GetPath() / path;
            luabind::object entries = luabind::newtable(L);
            boost::system::error_code error;
            if (!fs::exists(dir, error))
                return entries;
            int index = 1;
            for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error))
            {
                if (test(it->status()))
                    entries[index++] = it->path().filename().string();
            }
            return entries;
        }

        luabind::object Files(lua_State* L, const std::string& path)
        {
            return ListEntries(L, path, [](const fs::file_status& s) { return fs::is_regular_file(s); });
        }

        luabind::object Directories(lua_State* L, const std::string& path)
        {
            return ListEntries(L, path, [](const fs::file_status& s) { return fs::is_directory(s); });
        }

        luabind::object ModuleFiles(lua_State* L) { return Files(L, ""); }
        luabind::object ModuleDirectories(lua_State* L) { return Directories(L, ""); }

        void CreateDir(lua_State* L, const std::string& path)
        {
            const fs::path dir = CheckedModule(L, path).GetPath() / path;
            if (!fs::exists(dir))
                fs::create_directory(dir);
        }
    }

    void RegisterIoLibrary(lua_State* L)
    {
        lua_getglobal(L, LUA_IOLIBNAME);
        lua_pushcfunction(L, &IoOpen);
        lua_setfield(L, -2, "open");
        lua_getfield(L, -1, "lines");
        lua_pushcclosure(L, &IoLines, 1);
        lua_setfield(L, -2, "lines");
        lua_pop(L, 1);

        luabind::module(L, LUA_IOLIBNAME)[
            luabind::def("createdir", &CreateDir),
            luabind::def("files", &ModuleFiles),
            luabind::def("files", &Files),
            luabind::def("directories", &ModuleDirectories),
            luabind::def("directories", &Directories)
        ];
    }
}
