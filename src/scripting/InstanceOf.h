#pragma once

#include <luabind/detail/inheritance.hpp>
#include <luabind/detail/object_rep.hpp>

#include <optional>
#include <utility>

namespace vesk::lua
{
    // The binding layer's object at the index, null for any other value.
    // Unlike a luabind::object, it takes no registry reference: it allocates
    // nothing, so a walk of a state that uses it runs no collection there.
    inline const luabind::detail::object_rep* ObjectAt(lua_State* L, int index)
    {
        return luabind::detail::get_instance(L, index);
    }

    // What the binding layer's casts find. Engaged when the object is of
    // class T or derives from it; the pointer is null for a handle whose
    // object is gone, which the binding layer casts to every class. Like the
    // binding layer, a pointer is not taken from a const instance.
    template <typename T>
    std::optional<T*> InstanceOf(const luabind::detail::object_rep& object, bool pointer)
    {
        if (pointer && object.is_const())
            return std::nullopt;
        const std::pair<void*, int> found = object.get_instance(luabind::detail::registered_class<T>::id);
        if (found.second < 0)
            return std::nullopt;
        return static_cast<T*>(found.first);
    }
}
