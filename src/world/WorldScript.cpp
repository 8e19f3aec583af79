/*
 * Exposes the World class to Lua, with scripts holding worlds through weak handles rather than
 * owning them. Create asks the server's world manager for a new world and ties it to the calling
 * module. The entity getters turn a world's sets into Lua walkers, and Remove and equality go
 * through the world itself and its id. The free functions sit in their own namespace so that
 * World's members such as Remove do not hide them inside RegisterLua.
 */
#include "api/ScriptSupport.h"
#include "core/Server.h"
#include "scripting/Module.h"
#include "scripting/WeakHandle.h"
#include "world/World.h"
#include "world/WorldManager.h"

#include <luabind/luabind.hpp>

#include <vector>

namespace vesk
{
    // Named, so that the class's own members do not hide them.
    namespace world_script
    {
        using entities::StreamableObject;
        using entities::WeakObjectSet;

        // The module that made a world owns it: it goes when the module does.
        lua::WeakHandle<World> Create(lua_State* L)
        {
            Module* module = lua::GetModuleFromState(L);
            Server* server = module->GetServer();
            // A module without a server, or a server without a world manager, gets the same
            // message a script gets for a removed object.
            if (!server || !server->GetWorldManager())
                throw std::runtime_error("Non-existent object used in statement. Was it removed?");
            std::shared_ptr<World> world = server->GetWorldManager()->CreateWorld();
            world->AttachToModule(module->weak_from_this());
            // Lua gets only a weak handle, so the world can be removed while scripts still hold
            // it.
            return lua::WeakHandle<World>(world);
        }

        luabind::object Walk(lua_State* L, const WeakObjectSet& list)
        {
            // The set is copied into a vector of weak pointers first, the form MakeWalk takes.
            return api::MakeWalk(L, std::vector<std::weak_ptr<StreamableObject>>(list.begin(), list.end()));
        }

        luabind::object GetPlayers(const World& world, lua_State* L) { return Walk(L, world.GetPlayers()); }
        luabind::object GetVehicles(const World& world, lua_State* L) { return Walk(L, world.GetVehicles()); }
        luabind::object GetCheckpoints(const World& world, lua_State* L) { return Walk(L, world.GetCheckpoints()); }
        luabind::object GetStaticObjects(const World& world, lua_State* L)
        {
            return Walk(L, world.GetStaticObjects());
        }

        void Remove(World& world) { world.Remove(); }

        // Comparing ids rather than addresses makes two handles to one world equal in Lua.
        bool Equal(const World& a, const World& b) { return a.GetId() == b.GetId(); }
    }

    void World::RegisterLua(lua_State* L)
    {
        luabind::class_<World, lua::WeakHandle<World>> world("World");
        world
            .scope[luabind::def("Create", &world_script::Create)]
            .def("GetTime", &World::GetTime)
            .def("GetTimeStep", &World::GetTimeStep)
            .def("GetWeatherSeverity", &World::GetWeatherSeverity)
            .def("SetTime", &World::SetTime)
            .def("SetTimeStep", &World::SetTimeStep)
            .def("SetWeatherSeverity", &World::SetWeatherSeverity)
            .def("GetPlayers", &world_script::GetPlayers)
            .def("GetVehicles", &world_script::GetVehicles)
            .def("GetCheckpoints", &world_script::GetCheckpoints)
            .def("GetStaticObjects", &world_script::GetStaticObjects)
            .def("GetId", &World::GetId)
            .def("Remove", &world_script::Remove)
            .def("__eq", &world_script::Equal);
        luabind::module(L)[world];
    }
}
