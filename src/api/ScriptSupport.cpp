/*
 * Backs the helpers the script classes share. ServerFromState goes from a Lua state to its Server
 * through the raw global Server; DropArguments lets a no-argument function serve as a generic-for
 * iterator, which MakeWalk relies on; the rest check creation-table values and convert angles and
 * numbers.
 */
#include "api/ScriptSupport.h"

#include "api/LuaServer.h"
#include "core/Server.h"
#include "scripting/Binding.h"
#include "shared/EulerRotation.h"
#include "world/World.h"
#include "world/WorldManager.h"

#include <lua.hpp>
#include <luabind/make_function.hpp>

#include <cmath>
#include <stdexcept>

namespace vesk::api
{
    namespace
    {
        int CallWithoutArguments(lua_State* L)
        {
            // The generic for passes its state and control value; clearing the stack drops them,
            // and the single result of the wrapped function is returned.
            lua_settop(L, 0);
            lua_pushvalue(L, lua_upvalueindex(1));
            lua_call(L, 0, 1);
            return 1;
        }
    }

    Server& ServerFromState(lua_State* L)
    {
        // Read raw from the globals table, so a metatable on the globals cannot supply or hide
        // Server.
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        luabind::object server = luabind::rawget(luabind::object(luabind::from_stack(L, -1)), "Server");
        lua_pop(L, 1);
        if (luabind::type(server) == LUA_TNIL)
            throw std::runtime_error("Non-existent object used in statement. Was it removed?");
        const auto luaServer = luabind::object_cast_nothrow<LuaServer*>(server);
        if (!luaServer)
            throw lua::ConversionError(lua::ScriptTypeName(L, typeid(LuaServer)));
        // An emptied handle and a LuaServer with no server both count as a removed object.
        if (!*luaServer || !(*luaServer)->GetServer())
            throw std::runtime_error("Non-existent object used in statement. Was it removed?");
        return *(*luaServer)->GetServer();
    }

    luabind::object detail::DropArguments(lua_State* L, const luabind::object& function)
    {
        function.push(L);
        lua_pushcclosure(L, &CallWithoutArguments, 1);
        luabind::object wrapped(luabind::from_stack(L, -1));
        lua_pop(L, 1);
        return wrapped;
    }

    void ForEachField(const luabind::object& table,
        const std::function<void(const std::string& key, const luabind::object& value)>& visit)
    {
        for (luabind::iterator entry(table), end; entry != end; ++entry)
        {
            // Converted before visit runs, so a non-string key raises partway, after earlier
            // entries were already visited.
            const std::string key = luabind::object_cast<std::string>(entry.key());
            visit(key, luabind::object(*entry));
        }
    }

    void ExpectTable(const luabind::object& value)
    {
        if (luabind::type(value) != LUA_TTABLE)
            throw lua::ConversionError("table");
    }

    std::shared_ptr<World> WorldField(const luabind::object& value)
    {
        World* world = luabind::object_cast<World*>(value);
        if (!world)
            throw std::runtime_error("StreamableObject::SetWorld received expired world!");
        return world->shared_from_this();
    }

    std::shared_ptr<World> DefaultWorld(Server& server)
    {
        return server.GetWorldManager()->GetDefaultWorld();
    }

    Eigen::Quaternionf ToQuaternion(const EulerRotation& angle)
    {
        // Eigen's constructor takes w first, unlike its x, y, z, w storage order.
        return Eigen::Quaternionf(angle.w, angle.x, angle.y, angle.z);
    }

    uint32_t LowBits32(double value)
    {
        if (!std::isfinite(value))
            return 0;
        const double truncated = std::trunc(value);
        // Beyond 2^63 a cast is undefined; such values have no low bits left
        // in a double anyway.
        if (std::fabs(truncated) >= 9223372036854775808.0)
            return 0;
        // For example -1.5 truncates to -1 and gives 4294967295, and 4294967297.0 gives 1.
        return static_cast<uint32_t>(static_cast<int64_t>(truncated));
    }
}
