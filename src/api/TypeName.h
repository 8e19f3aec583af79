#pragma once

#include <luabind/class.hpp>

#include <string>

namespace vesk::api
{
    // The getter behind every class's read-only __type: the script name of
    // the object's own class, so a handle read through a base class still
    // names its most derived class.
    std::string GetTypeName(const luabind::argument& self);

    template <typename Class, typename... Rest>
    luabind::class_<Class, Rest...>& AddTypeName(luabind::class_<Class, Rest...>& cls)
    {
        return cls.property("__type", &GetTypeName);
    }
}
