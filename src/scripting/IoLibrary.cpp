#include "scripting/IoLibrary.h"

#include "core/Logging.h"
#include "scripting/ConfinedFolder.h"
#include "scripting/DescriptorBudget.h"
#include "scripting/Module.h"
#include "scripting/Protected.h"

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
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace vesk::lua
{
    namespace
    {
        const char* const leaveList = "path not permitted to leave module path";

        // Every handle made here: the library's own part first, so that its
        // functions take it as theirs, then the budget an open file holds a
        // place of.
        struct ChargedStream
        {
            luaL_Stream stream;
            DescriptorBudget* budget;
        };

        // As the standard library's own: the io methods call it through the
        // handle.
        int CloseFile(lua_State* L)
        {
            auto* stream = static_cast<luaL_Stream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
            const int result = std::fclose(stream->f);
            return luaL_fileresult(L, result == 0, nullptr);
        }

        // The library calls a handle's close function once, whether a script
        // closes it or the collector does.
        int CloseChargedFile(lua_State* L)
        {
            auto* stream = static_cast<ChargedStream*>(luaL_checkudata(L, 1, LUA_FILEHANDLE));
            const int result = std::fclose(stream->stream.f);
            if (stream->budget)
                stream->budget->Give();
            stream->budget = nullptr;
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

        FILE* OpenStream(int fd, const char* mode)
        {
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
            // error holds the errno of the failure.
            Failed,
            Refused,
            // A fifo, a device, a folder: nothing a script reads as a file.
            Irregular,
            // The module holds all the files and sockets it may; text says
            // which bound.
            Full,
            // text holds the message.
            Raise,
        };

        // What the C++ half of a script function found. Lua errors are
        // raised by the caller from it, once no C++ object is alive.
        struct Opened
        {
            Outcome outcome = Outcome::Done;
            int error = 0;
            FILE* file = nullptr;
            // The budget the open file holds a place of.
            DescriptorBudget* budget = nullptr;
            char text[512] = "";
            // The name as the module folder's entry, for messages.
            char path[512] = "";
        };

        void SetText(Opened& opened, const char* text)
        {
            opened.outcome = Outcome::Raise;
            std::snprintf(opened.text, sizeof opened.text, "%s", text);
        }

        // Walks name from the module folder; unrestricted modules open the
        // name as it stands. Writing into a missing folder is refused the way
        // a parent that cannot be resolved always was.
        void OpenInModule(lua_State* L, const char* name, int flags, const char* mode, Opened& opened) noexcept
        {
            DescriptorBudget* taken = nullptr;
            try
            {
                const Module* module = GetModuleFromState(L);
                std::snprintf(opened.path, sizeof opened.path, "%s", (module->GetPath() / name).c_str());
                DescriptorBudget& budget = module->GetDescriptorBudget();
                if (const char* refusal = TakeDescriptor(L, budget))
                {
                    opened.outcome = Outcome::Full;
                    std::snprintf(opened.text, sizeof opened.text, "%s", refusal);
                    return;
                }
                taken = &budget;
                const ConfinedFolder* folder = module->GetConfinedFolder();
                ConfinedFolder::Result result;
                if (module->IsUnrestricted() || !folder)
                {
                    if (!module->IsUnrestricted())
                        result.refused = true;
                    else if ((result.fd = ::open((module->GetPath() / name).c_str(), flags | O_CLOEXEC, 0666)) >= 0)
                        result.done = true;
                    else
                        result.error = errno;
                }
                else
                    result = folder->Open(name, flags);
                if (!result.refused && !result.done && result.onTheWay && (flags & O_CREAT))
                {
                    VLOG(error) << "Failed to make canonical path: " << std::strerror(result.error);
                    result.refused = true;
                }
                if (result.refused)
                    opened.outcome = Outcome::Refused;
                else if (result.irregular)
                    opened.outcome = Outcome::Irregular;
                else if (!result.done)
                {
                    opened.outcome = Outcome::Failed;
                    opened.error = result.error;
                }
                else if (!(opened.file = OpenStream(result.fd, mode)))
                {
                    opened.outcome = Outcome::Failed;
                    opened.error = errno;
                }
                else
                {
                    opened.budget = taken;
                    taken = nullptr;
                }
            }
            catch (const std::exception& e)
            {
                SetText(opened, e.what());
            }
            if (taken)
                taken->Give();
        }

        int IoOpen(lua_State* L)
        {
            const char* name = luaL_checkstring(L, 1);
            const char* mode = luaL_optstring(L, 2, "r");
            luaL_Stream* stream = PushClosedFile(L);
            if (!IsValidMode(mode))
            {
                lua_pushfstring(L, "invalid mode '%s' (should match '[rwa]%%+?b?')", mode);
                return lua_error(L);
            }
            Opened opened;
            OpenInModule(L, name, OpenFlags(mode), mode, opened);
            switch (opened.outcome)
            {
            case Outcome::Raise:
                lua_pushstring(L, opened.text);
                return lua_error(L);
            case Outcome::Refused:
                return luaL_error(L, "io.open is not permitted to leave module path");
            case Outcome::Irregular:
                return luaL_error(L, "io.open: '%s' is not a regular file", name);
            case Outcome::Failed:
                errno = opened.error;
                return luaL_fileresult(L, 0, name);
            case Outcome::Full:
                // As the io library reports the process's own limit.
                lua_pushnil(L);
                lua_pushfstring(L, "%s: %s", name, opened.text);
                lua_pushinteger(L, EMFILE);
                return 3;
            case Outcome::Done:
                break;
            }
            SetChargedFile(stream, opened.file, opened.budget);
            return 1;
        }

        // Upvalue 1: the library's own io.lines; upvalue 2: the lines method
        // of file handles.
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
            luaL_Stream* stream = PushClosedFile(L);
            Opened opened;
            OpenInModule(L, name, O_RDONLY, "r", opened);
            switch (opened.outcome)
            {
            case Outcome::Raise:
                lua_pushstring(L, opened.text);
                return lua_error(L);
            case Outcome::Refused:
                return luaL_error(L, "io.lines not permitted to leave module path");
            case Outcome::Irregular:
                return luaL_error(L, "io.lines: '%s' is not a regular file", name);
            case Outcome::Failed:
                if (opened.error == ENOENT || opened.error == ENOTDIR)
                {
                    lua_pushfstring(L, "%s - file not found", name);
                    return lua_error(L);
                }
                return luaL_error(L, "cannot open file '%s' (%s)", opened.path, std::strerror(opened.error));
            case Outcome::Full:
                return luaL_error(L, "cannot open file '%s' (%s)", opened.path, opened.text);
            case Outcome::Done:
                break;
            }
            SetChargedFile(stream, opened.file, opened.budget);
            lua_replace(L, 1);
            lua_pushvalue(L, lua_upvalueindex(2));
            lua_insert(L, 1);
            lua_call(L, lua_gettop(L) - 1, 1);
            // The method's iterator leaves its file open at the end; the one
            // of io.lines closes it (its third upvalue says which).
            lua_pushboolean(L, 1);
            lua_setupvalue(L, -2, 3);
            return 1;
        }

        // Bound functions from here on: the binding layer turns these
        // exceptions into script errors.
        template <typename Test>
        std::vector<std::string> ReadFolder(int fd, Test test)
        {
            std::vector<std::string> names;
            DIR* folder = ::fdopendir(fd);
            if (!folder)
            {
                ::close(fd);
                return names;
            }
            while (const dirent* entry = ::readdir(folder))
            {
                if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
                    continue;
                // A link is listed as what it leads to.
                struct stat status;
                if (::fstatat(::dirfd(folder), entry->d_name, &status, 0) == 0 && test(status.st_mode))
                    names.emplace_back(entry->d_name);
            }
            ::closedir(folder);
            return names;
        }

        luabind::object MakeArray(lua_State* L, const std::vector<std::string>& names)
        {
            RunProtected(L, 0, 1, [&names](lua_State* L) {
                lua_createtable(L, static_cast<int>(names.size()), 0);
                int index = 1;
                for (const std::string& name : names)
                {
                    lua_pushlstring(L, name.data(), name.size());
                    lua_rawseti(L, -2, index++);
                }
            });
            luabind::object table(luabind::from_stack(L, -1));
            lua_pop(L, 1);
            return table;
        }

        template <typename Test>
        luabind::object ListEntries(lua_State* L, const std::string& path, Test test)
        {
            const Module& module = *GetModuleFromState(L);
            const ConfinedFolder* folder = module.GetConfinedFolder();
            int fd = -1;
            if (module.IsUnrestricted())
                fd = ::open((module.GetPath() / path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            else
            {
                const ConfinedFolder::Result result =
                    folder ? folder->Open(path, O_RDONLY | O_DIRECTORY) : ConfinedFolder::Result{false, true};
                if (result.refused)
                    throw std::runtime_error(leaveList);
                fd = result.fd;
            }
            // A missing folder, or an entry that is none, lists nothing.
            return MakeArray(L, fd < 0 ? std::vector<std::string>() : ReadFolder(fd, test));
        }

        luabind::object Files(lua_State* L, const std::string& path)
        {
            return ListEntries(L, path, [](mode_t mode) { return S_ISREG(mode); });
        }

        luabind::object Directories(lua_State* L, const std::string& path)
        {
            return ListEntries(L, path, [](mode_t mode) { return S_ISDIR(mode); });
        }

        luabind::object ModuleFiles(lua_State* L) { return Files(L, ""); }
        luabind::object ModuleDirectories(lua_State* L) { return Directories(L, ""); }

        void CreateDir(lua_State* L, const std::string& path)
        {
            const Module& module = *GetModuleFromState(L);
            const fs::path dir = module.GetPath() / path;
            if (module.IsUnrestricted())
            {
                if (!fs::exists(dir))
                    fs::create_directory(dir);
                return;
            }
            const ConfinedFolder* folder = module.GetConfinedFolder();
            const ConfinedFolder::Result result =
                folder ? folder->MakeFolder(path) : ConfinedFolder::Result{false, true};
            if (result.done || (!result.refused && result.error == EEXIST))
                return;
            if (!result.refused && result.onTheWay)
                VLOG(error) << "Failed to make canonical path: " << std::strerror(result.error);
            if (result.refused || result.onTheWay)
                throw std::runtime_error(leaveList);
            throw fs::filesystem_error("boost::filesystem::create_directory", dir,
                                       boost::system::error_code(result.error, boost::system::system_category()));
        }
    }

    namespace
    {
        // The io library makes the handles' metatable its own __index, so a
        // script reached it through any handle (`f.__index`) as well as
        // through getmetatable, and could take its __gc away: every file the
        // module then dropped would stay open after its state closed. The
        // methods move to a table of their own, and getmetatable answers as
        // it does for the binding layer's objects.
        void ProtectFileMetatable(lua_State* L)
        {
            luaL_getmetatable(L, LUA_FILEHANDLE);
            const int metatable = lua_gettop(L);
            lua_newtable(L);
            lua_pushnil(L);
            while (lua_next(L, metatable))
            {
                size_t length = 0;
                const char* name = lua_type(L, -2) == LUA_TSTRING ? lua_tolstring(L, -2, &length) : nullptr;
                if (name && !(length >= 2 && name[0] == '_' && name[1] == '_'))
                {
                    lua_pushvalue(L, -2);
                    lua_insert(L, -2);
                    lua_rawset(L, -4);
                }
                else
                    lua_pop(L, 1);
            }
            lua_setfield(L, metatable, "__index");
            lua_pushboolean(L, 1);
            lua_setfield(L, metatable, "__metatable");
            lua_pop(L, 1);
        }
    }

    luaL_Stream* PushClosedFile(lua_State* L)
    {
        auto* charged = static_cast<ChargedStream*>(lua_newuserdata(L, sizeof(ChargedStream)));
        charged->stream.f = nullptr;
        charged->stream.closef = nullptr;
        charged->budget = nullptr;
        luaL_setmetatable(L, LUA_FILEHANDLE);
        return &charged->stream;
    }

    void SetFile(luaL_Stream* handle, FILE* file)
    {
        handle->f = file;
        handle->closef = &CloseFile;
    }

    void SetChargedFile(luaL_Stream* handle, FILE* file, DescriptorBudget* budget)
    {
        // Only handles of PushClosedFile come here.
        reinterpret_cast<ChargedStream*>(handle)->budget = budget;
        handle->f = file;
        handle->closef = &CloseChargedFile;
    }

    void RegisterIoLibrary(lua_State* L)
    {
        lua_getglobal(L, LUA_IOLIBNAME);
        lua_pushcfunction(L, &IoOpen);
        lua_setfield(L, -2, "open");
        lua_getfield(L, -1, "lines");
        luaL_getmetatable(L, LUA_FILEHANDLE);
        lua_getfield(L, -1, "lines");
        lua_remove(L, -2);
        lua_pushcclosure(L, &IoLines, 2);
        lua_setfield(L, -2, "lines");
        lua_pop(L, 1);
        ProtectFileMetatable(L);

        luabind::module(L, LUA_IOLIBNAME)[
            luabind::def("createdir", &CreateDir),
            luabind::def("files", &ModuleFiles),
            luabind::def("files", &Files),
            luabind::def("directories", &ModuleDirectories),
            luabind::def("directories", &Directories)
        ];
    }
}
