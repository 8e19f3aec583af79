/*
 * Binds LuaServer into Lua as the class Server, registered after the math types. The four entity
 * lists reach scripts as iterator functions over weak snapshots, the module list as a table, and
 * the other methods bind straight to LuaServer.
 */
#include "api/Api.h"
#include "api/LuaServer.h"
#include "api/ScriptSupport.h"
#include "scripting/WeakHandle.h"
#include "shared/SteamID.h"
#include "world/Checkpoint.h"
#include "world/Player.h"
#include "world/StaticObject.h"
#include "world/Vehicle.h"

#include <lua.hpp>
#include <luabind/luabind.hpp>

namespace vesk::api
{
    namespace
    {
        // The snapshot is taken when the script calls this, so a player joining afterwards is not
        // yielded by the returned iterator.
        luabind::object GetPlayers(const LuaServer& server, lua_State* L)
        {
            return MakeWalk(L, server.GetPlayers());
        }

        luabind::object GetVehicles(const LuaServer& server, lua_State* L)
        {
            return MakeWalk(L, server.GetVehicles());
        }

        luabind::object GetCheckpoints(const LuaServer& server, lua_State* L)
        {
            return MakeWalk(L, server.GetCheckpoints());
        }

        luabind::object GetStaticObjects(const LuaServer& server, lua_State* L)
        {
            return MakeWalk(L, server.GetStaticObjects());
        }

        luabind::object GetModules(const LuaServer& server, lua_State* L)
        {
            luabind::object modules = luabind::newtable(L);
            // A name that appears twice keeps the flag of its last pair.
            for (const auto& [name, loaded] : server.GetModules())
                modules[name] = loaded;
            return modules;
        }

        // Picks the overload without a time; the member function itself is overloaded, so its
        // address could not be bound on its own.
        float GetElapsedSeconds(const LuaServer& server)
        {
            return server.GetElapsedSeconds();
        }
    }

    void RegisterLuaServer(lua_State* L)
    {
        RegisterMath(L);

        // Held by WeakHandle, so a script's Server can outlive its LuaServer; ServerFromState then
        // reports a removed object.
        luabind::class_<LuaServer, lua::WeakHandle<LuaServer>> server("Server");
        server
            .def("GetVehicles", &GetVehicles)
            .def("GetPlayers", &GetPlayers)
            .def("GetCheckpoints", &GetCheckpoints)
            .def("GetStaticObjects", &GetStaticObjects)
            .def("GetPlayerCount", &LuaServer::GetPlayerCount)
            .def("GetElapsedSeconds", &GetElapsedSeconds)
            .def("AddBan", &LuaServer::AddBan)
            .def("RemoveBan", &LuaServer::RemoveBan)
            .def("IsBanned", &LuaServer::IsBanned)
            .def("EnableCollision", &LuaServer::EnableCollision)
            .def("DisableCollision", &LuaServer::DisableCollision)
            .def("GetModules", &GetModules);
        luabind::module(L)[server];
    }
}
