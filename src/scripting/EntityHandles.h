#pragma once

#include <memory>

struct lua_State;

namespace vesk
{
    class World;

    namespace entities
    {
        class StreamableObject;
    }
}

namespace vesk::lua
{
    // Pushes a weak handle of the entity's own script class, or nil when the
    // entity is gone. Raises Lua errors: runs protected.
    void PushWeakEntity(lua_State* L, const std::weak_ptr<entities::StreamableObject>& entity);
    void PushWeakWorld(lua_State* L, const std::weak_ptr<World>& world);
}
