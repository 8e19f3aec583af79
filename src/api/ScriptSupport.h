#pragma once

#include "scripting/WeakHandle.h"

#include <Eigen/Geometry>
#include <luabind/make_function.hpp>
#include <luabind/object.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace vesk
{
    class Server;
    class World;
    struct EulerRotation;
}

// What the script classes share: reaching the server from a state, walks over
// entities, and reading creation tables.
namespace vesk::api
{
    // The server behind the global Server of the calling state. A nil global
    // raises "Non-existent object used in statement. Was it removed?", any
    // other value that is no Server object the conversion error.
    Server& ServerFromState(lua_State* L);

    namespace detail
    {
        // Wraps a function that takes no arguments in one that drops whatever
        // it is given, as the generic for passes two.
        luabind::object DropArguments(lua_State* L, const luabind::object& function);
    }

    // An iterator function over a snapshot of weak handles: each call yields
    // the next object that still exists, then nil. Objects removed or made
    // during the walk cannot disturb it, and a kept iterator never reaches a
    // removed object.
    template <class T>
    luabind::object MakeWalk(lua_State* L, std::vector<std::weak_ptr<T>> snapshot)
    {
        struct Walk
        {
            std::shared_ptr<std::vector<std::weak_ptr<T>>> items;
            std::shared_ptr<std::size_t> next;

            lua::WeakHandle<T> operator()() const
            {
                while (*next < items->size())
                {
                    std::weak_ptr<T> item = (*items)[(*next)++];
                    if (!item.expired())
                        return lua::WeakHandle<T>(item);
                }
                // An empty handle reaches the script as nil.
                return lua::WeakHandle<T>();
            }
        };
        Walk walk{std::make_shared<std::vector<std::weak_ptr<T>>>(std::move(snapshot)),
            std::make_shared<std::size_t>(0)};
        return detail::DropArguments(L, luabind::make_function(L, std::function<lua::WeakHandle<T>()>(walk)));
    }

    // A required value of a creation table: a missing one, or one of another
    // type, raises the conversion error for T. Read raw: a table's
    // metamethods do not run.
    template <class T>
    T RequiredField(const luabind::object& table, const char* key)
    {
        return luabind::object_cast<T>(luabind::rawget(table, key));
    }

    // Calls visit(key, value) for every entry of the table in its own
    // traversal order. A key that is not a string raises the conversion
    // error for string.
    void ForEachField(const luabind::object& table,
        const std::function<void(const std::string& key, const luabind::object& value)>& visit);

    // Raises the conversion error for table unless the value is one.
    void ExpectTable(const luabind::object& value);

    // A World value of a creation table, alive: another value raises the
    // conversion error, a removed world "StreamableObject::SetWorld received
    // expired world!".
    std::shared_ptr<World> WorldField(const luabind::object& value);
    std::shared_ptr<World> DefaultWorld(Server& server);

    // What every entity class has.
    template <class Entity>
    uint32_t GetId(const Entity& entity)
    {
        return entity.GetId();
    }
    template <class Entity>
    bool SameId(const Entity& a, const Entity& b)
    {
        return a.GetId() == b.GetId();
    }

    // An Angle as the entities keep it.
    Eigen::Quaternionf ToQuaternion(const EulerRotation& angle);

    // A script number as C++ casts it to an unsigned 32-bit integer:
    // truncated, then its low 32 bits; a value beyond the integers gives 0.
    uint32_t LowBits32(double value);
}
