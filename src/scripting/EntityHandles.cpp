/*
 * Turns weak references to world entities and worlds into script values. A live entity becomes a
 * WeakHandle of its concrete class, chosen by the object type it reports. An expired pointer, or a
 * type with no case below, becomes nil.
 */
#include "scripting/EntityHandles.h"

#include "scripting/WeakHandle.h"
#include "world/Checkpoint.h"
#include "world/Player.h"
#include "world/StaticObject.h"
#include "world/StreamableObject.h"
#include "world/Vehicle.h"
#include "world/World.h"

#include <lua.hpp>
#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

namespace vesk::lua
{
    namespace
    {
        template <typename T>
        void PushHandle(lua_State* L, const std::shared_ptr<entities::StreamableObject>& entity)
        {
            auto typed = std::dynamic_pointer_cast<T>(entity);
            // If the reported object type disagrees with the dynamic type, the script gets nil
            // rather than a handle of the wrong class.
            if (!typed)
            {
                lua_pushnil(L);
                return;
            }
            luabind::object(L, WeakHandle<T>(typed)).push(L);
        }
    }

    void PushWeakEntity(lua_State* L, const std::weak_ptr<entities::StreamableObject>& weak)
    {
        using entities::ObjectType;
        const auto entity = weak.lock();
        // The lock keeps the entity alive while its handle is built. An expired pointer maps to
        // ObjectType::None and falls to the default branch.
        switch (entity ? entity->GetObjectType() : ObjectType::None)
        {
        case ObjectType::Player:
            PushHandle<entities::Player>(L, entity);
            break;
        case ObjectType::Vehicle:
            PushHandle<entities::Vehicle>(L, entity);
            break;
        case ObjectType::Checkpoint:
            PushHandle<entities::Checkpoint>(L, entity);
            break;
        case ObjectType::StaticObject:
            PushHandle<entities::StaticObject>(L, entity);
            break;
        // ObjectType::None and any type without a case land here, so a script sees such an entity
        // as nil, the same as one that is gone.
        default:
            lua_pushnil(L);
            break;
        }
    }

    void PushWeakWorld(lua_State* L, const std::weak_ptr<World>& weak)
    {
        // A world that has expired pushes nil, just as PushWeakEntity does for entities.
        if (const auto world = weak.lock())
            luabind::object(L, WeakHandle<World>(world)).push(L);
        else
            lua_pushnil(L);
    }
}
