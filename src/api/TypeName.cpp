/*
 * Names a script object's luabind class by pushing the object, reading its instance record and
 * popping it again. Values that are not instances, and unnamed classes, give an empty string.
 */
#include "api/TypeName.h"

#include <luabind/detail/class_rep.hpp>
#include <luabind/detail/object_rep.hpp>
#include <luabind/object.hpp>

namespace vesk::api
{
    std::string GetTypeName(const luabind::argument& self)
    {
        lua_State* L = self.interpreter();
        self.push(L);
        const luabind::detail::object_rep* instance = luabind::detail::get_instance(L, -1);
        std::string name = instance && instance->crep()->name() ? instance->crep()->name() : "";
        lua_pop(L, 1);
        return name;
    }
}
