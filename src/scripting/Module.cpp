#include "scripting/Module.h"

#include "api/Api.h"
#include "api/LuaServer.h"
#include "core/ConfigManager.h"
#include "core/Logging.h"
#include "core/Server.h"
#include "scripting/Binding.h"
#include "scripting/IoLibrary.h"
#include "scripting/Protected.h"
#include "scripting/Removable.h"
#include "scripting/Sandbox.h"
#include "scripting/ScriptErrors.h"
#include "scripting/WeakHandle.h"
#include "world/Checkpoint.h"
#include "world/Player.h"
#include "world/StaticObject.h"
#include "world/Vehicle.h"
#include "world/World.h"
#include "world/WorldManager.h"

#include <boost/filesystem/operations.hpp>
#include <lua.hpp>
#include <luabind/class_info.hpp>
#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

#include <stdexcept>

namespace fs = boost::filesystem;

namespace vesk
{
    namespace
    {
        // Its address is the registry key of a state's module. Scripts reach
        // neither the registry nor a light userdata of this address.
        const char moduleKey = 0;

#ifdef _WIN32
        const char* const nativeLibrary = "?.dll;";
#else
        const char* const nativeLibrary = "?.so;";
#endif

        void SetGlobalString(lua_State* L, const char* name, const std::string& value)
        {
            lua_pushlstring(L, value.data(), value.size());
            lua_setglobal(L, name);
        }
    }

    Module::Module(Server* server, const std::string& name)
        : m_server(server), m_name(name)
    {
        const fs::path scripts = fs::path(server->GetBasePath()) / "scripts";
        m_folder = scripts / name;
        if (!fs::exists(m_folder))
            throw std::runtime_error("Module can't be loaded because the path does not exist");
        for (fs::directory_iterator it(scripts), end; it != end; ++it)
        {
            const std::string entry = it->path().filename().string();
            if (lua::EqualsNoCase(entry, name))
            {
                m_name = entry;
                break;
            }
        }
        if (fs::is_empty(m_folder))
            throw std::runtime_error("Module can't be loaded because the path is empty");
        m_canonicalFolder = fs::canonical(m_folder);
    }

    Module::~Module()
    {
        // By now the module can no longer be locked, so each Remove skips the
        // detaching and only removes its object; a copy, as removing may
        // destroy the objects.
        const std::set<Removable*> removables = m_removables;
        for (Removable* removable : removables)
            removable->Remove();

        if (m_state)
        {
            // Finalisers that run while the state closes must not find the
            // module any more.
            lua_pushnil(m_state);
            lua_rawsetp(m_state, LUA_REGISTRYINDEX, &moduleKey);
            lua_close(m_state);
        }
    }

    void Module::CreateState()
    {
        lua_State* L = luaL_newstate();
        if (!L)
            throw std::runtime_error("Failed to create lua state");
        m_state = L;
        lua_atpanic(L, &lua::PanicHandler);

        lua::RunProtected(L, 0, 0, [this](lua_State* L) {
            lua_pushlightuserdata(L, this);
            lua_rawsetp(L, LUA_REGISTRYINDEX, &moduleKey);
            // _G has no metatable yet, so these run no script code.
            SetGlobalString(L, "module_name", m_name);
            lua_pushlightuserdata(L, this);
            lua_setglobal(L, "__MODULE_INSTANCE");
            lua_pushlightuserdata(L, m_server);
            lua_setglobal(L, "__SERVICE_INSTANCE");
            SetGlobalString(L, "__BASE_PATH", m_folder.string());
        });

        SetupSandbox();

        lua::RunProtected(L, 0, 0, &luabind::open);
        lua::InstallBindingConventions(L);
        luabind::set_pcall_callback(&lua::LuaErrorHandler);

        // The per-module event, network and console managers and the chat
        // object are made here once they exist; RegisterApi exposes them.
    }

    void Module::SetupSandbox()
    {
        lua::RunProtected(m_state, 0, 0, [this](lua_State* L) {
            lua::OpenSandboxedLibraries(L, *this);
        });
    }

    void Module::RegisterApi()
    {
        lua_State* L = m_state;
        // Bases come before the classes that name them. Each step arrives
        // with the code it registers, in this order, each write into the
        // state protected:
        //  1. RegisterLuaServer: the math types (Vector2, Vector3, Angle,
        //     Transform2, Transform3, math.clamp, math.lerp), then the class of
        //     the global Server
        lua::RunProtected(L, 0, 0, &api::RegisterLuaServer);
        //  2. RegisterBaseEventManager
        //  3. RegisterNetworkManager
        //  4. RegisterEventManager
        //  5. RegisterConsoleManager
        //  6. RegisterUdpSocket
        //  7. RegisterChat
        //  8. RegisterEvent
        //  9. StreamableObject::RegisterLua
        lua::RunProtected(L, 0, 0, &entities::StreamableObject::RegisterLua);
        // 10. Player::Register
        lua::RunProtected(L, 0, 0, &entities::Player::Register);
        // 11. Vehicle::RegisterLua
        lua::RunProtected(L, 0, 0, &entities::Vehicle::RegisterLua);
        // 12. Checkpoint::RegisterLua
        lua::RunProtected(L, 0, 0, &entities::Checkpoint::RegisterLua);
        // 13. StaticObject::RegisterLua
        lua::RunProtected(L, 0, 0, &entities::StaticObject::RegisterLua);
        // 14. World::RegisterLua
        lua::RunProtected(L, 0, 0, &World::RegisterLua);
        // 15. RegisterColour (FNV, Color, AssetLocation)
        lua::RunProtected(L, 0, 0, &api::RegisterColour);
        // 16. RegisterCommonGlobals
        lua::RunProtected(L, 0, 0, &api::RegisterCommonGlobals);
        // 17. RegisterTableHelpers
        lua::RunProtected(L, 0, 0, &api::RegisterTableHelpers);
        // 18. RegisterStringHelpers
        lua::RunProtected(L, 0, 0, &api::RegisterStringHelpers);
        // 19. RegisterSql
        // 20. RegisterSteamId
        lua::RunProtected(L, 0, 0, &api::RegisterSteamId);
        // 21. RegisterMd5, RegisterSha1, RegisterSha256
        lua::RunProtected(L, 0, 0, &api::RegisterMd5);
        lua::RunProtected(L, 0, 0, &api::RegisterSha1);
        lua::RunProtected(L, 0, 0, &api::RegisterSha256);
        // 22. RegisterSymbolTables
        lua::RunProtected(L, 0, 0, &api::RegisterSymbolTables);
        // 23. RegisterIoLibrary
        lua::RunProtected(L, 0, 0, &lua::RegisterIoLibrary);
        // 24. RegisterConfigManager
        lua::RunProtected(L, 0, 0, &api::RegisterConfigManager);
        // 25. RegisterTimer
        lua::RunProtected(L, 0, 0, &api::RegisterTimer);
        // 26. The class-information functions.
        lua::RunProtected(L, 0, 0, &luabind::bind_class_info);
        // 27. The globals Server, Chat, SQL, Events, Network, Console, Config
        //     and DefaultWorld, in this order, as their classes arrive.
        lua::RunProtected(L, 0, 0, [this](lua_State* L) { SetApiGlobals(L); });
    }

    void Module::SetApiGlobals(lua_State* L)
    {
        luabind::object globals = luabind::globals(L);
        if (!m_server)
            return;
        if (m_server->GetLuaServer())
            globals["Server"] = m_server->GetLuaServer().get();
        if (m_server->GetConfigManager())
            globals["Config"] = m_server->GetConfigManager().get();
        if (m_server->GetWorldManager())
            globals["DefaultWorld"] = lua::WeakHandle<World>(m_server->GetWorldManager()->GetDefaultWorld());
    }

    std::string Module::BuildSearchPath(const std::string& kind, const Module* module)
    {
        if (!module || !module->m_server)
            return "";
        const fs::path own = module->m_folder / "server" / "packages";
        const fs::path shared = fs::path(module->m_server->GetBasePath()) / "lua" / "packages";
        if (kind == "path")
        {
            return (own / "?.lua;").string() + (own / "?" / "init.lua;").string() + (shared / "?.lua;").string() +
                   (shared / "?" / "init.lua;").string();
        }
        if (kind == "cpath" && module->IsUnrestricted())
            return (own / nativeLibrary).string() + (shared / nativeLibrary).string();
        return "";
    }

    bool Module::IsPathAllowed(const fs::path& path) const
    {
        fs::path folder = path;
        if (!folder.empty())
            folder = folder.parent_path();
        boost::system::error_code error;
        const fs::path canonical = fs::canonical(folder, error);
        if (error)
        {
            VLOG(error) << "Failed to make canonical path: " << error.message();
            return false;
        }
        return lua::IsPathWithin(m_canonicalFolder, canonical);
    }

    bool Module::IsPathConfined(const fs::path& path) const
    {
        boost::system::error_code error;
        if (fs::exists(fs::symlink_status(path, error)))
        {
            const fs::path canonical = fs::canonical(path, error);
            if (error)
            {
                VLOG(error) << "Failed to make canonical path: " << error.message();
                return false;
            }
            return lua::IsPathWithin(m_canonicalFolder, canonical);
        }
        // A missing "." or ".." cannot be, so only its parent needs testing.
        return IsPathAllowed(path);
    }

    const char* Module::GetChunkMode() const
    {
        return IsUnrestricted() ? "bt" : "t";
    }

    bool Module::IsUnrestricted() const
    {
        return m_server && m_server->IKnowWhatImDoing;
    }

    namespace lua
    {
        Module* GetModuleFromState(lua_State* L)
        {
            lua_rawgetp(L, LUA_REGISTRYINDEX, &moduleKey);
            void* module = lua_touserdata(L, -1);
            lua_pop(L, 1);
            if (!module)
                throw std::runtime_error("Failed to get Lua module from state!");
            return static_cast<Module*>(module);
        }
    }
}
