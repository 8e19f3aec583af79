/*
 * Turns script values into network values and back. Handles of vehicles, players, static objects
 * and worlds become tagged pool ids. Checkpoint handles are checked and then refused. Every other
 * value goes to ValueClassCodec. On the way back a tagged id is looked up in the matching manager
 * of the module's server and pushed as a new weak handle. EntityCodec hands out both directions as
 * one shared codec.
 */
#include "api/EntityCodec.h"

#include "core/Server.h"
#include "scripting/Module.h"
#include "scripting/ValueClassCodec.h"
#include "scripting/WeakHandle.h"
#include "world/Checkpoint.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/StaticObject.h"
#include "world/StaticObjectManager.h"
#include "world/Vehicle.h"
#include "world/VehicleManager.h"
#include "world/World.h"
#include "world/WorldManager.h"

#include <lua.hpp>
#include <luabind/detail/class_rep.hpp>
#include <luabind/detail/object_rep.hpp>
#include <luabind/object.hpp>

#include <cstring>
#include <stdexcept>

namespace vesk::api
{
    namespace
    {
        using lua::EntityReference;
        using lua::NetworkObject;

        // The script class of the userdata at the index, or null.
        const char* ClassName(lua_State* L, int index)
        {
            // get_instance returns null for values that are not luabind objects, so ClassName then
            // gives null too.
            const luabind::detail::object_rep* instance = luabind::detail::get_instance(L, index);
            return instance ? instance->crep()->name() : nullptr;
        }

        template <class T>
        T* Target(lua_State* L, int index)
        {
            // The cast is empty when the value is not a T, and holds null when the handle's object
            // is gone. Both cases raise the same error.
            const auto target = luabind::object_cast_nothrow<T*>(luabind::object(luabind::from_stack(L, index)));
            if (!target || !*target)
                throw std::runtime_error("Attempted to marshal null userdata - check object existence!");
            return *target;
        }

        // By the object's own class, so that a handle is never taken for a
        // related class.
        std::optional<NetworkObject> Describe(lua_State* L, int index)
        {
            // A null name matches no class, so plain Lua values fall through to ValueClassCodec.
            const char* name = ClassName(L, index);
            const auto is = [name](const char* className) { return name && std::strcmp(name, className) == 0; };
            // Names are compared exactly, so each handle class maps only to its own tag.
            if (is("Vehicle"))
                return NetworkObject(EntityReference{lua::tags::Vehicle, Target<entities::Vehicle>(L, index)->GetId()});
            if (is("Player"))
                return NetworkObject(EntityReference{lua::tags::Player, Target<entities::Player>(L, index)->GetId()});
            if (is("StaticObject"))
            {
                // The id is read only after Target has confirmed the object exists.
                const uint32_t id = Target<entities::StaticObject>(L, index)->GetId();
                return NetworkObject(EntityReference{lua::tags::StaticObject, id});
            }
            if (is("World"))
                return NetworkObject(EntityReference{lua::tags::World, Target<World>(L, index)->GetId()});
            if (is("Checkpoint"))
            {
                // Checked for existence first, like the others, then refused.
                Target<entities::Checkpoint>(L, index);
                return std::nullopt;
            }
            // Everything that is not a known handle class is left to ValueClassCodec.
            return lua::ValueClassCodec().describe(L, index);
        }

        template <class T>
        void PushHandle(lua_State* L, const std::weak_ptr<T>& target)
        {
            luabind::object(L, lua::WeakHandle<T>(target)).push(L);
        }

        void Push(lua_State* L, const NetworkObject& object)
        {
            // Only an EntityReference needs a server lookup; any other alternative is a value
            // class.
            const auto* reference = std::get_if<EntityReference>(&object);
            if (!reference)
            {
                lua::ValueClassCodec().push(L, object);
                return;
            }
            Server* server = lua::GetModuleFromState(L)->GetServer();
            // Without a server there are no pools to search, so the reference reads as nil.
            if (!server)
            {
                lua_pushnil(L);
                return;
            }
            switch (reference->tag)
            {
            case lua::tags::Player:
                // The manager's GetById result is wrapped in a weak handle of the entity's own
                // class.
                PushHandle(L, server->GetPlayerManager()->GetById(reference->id));
                break;
            case lua::tags::Vehicle:
                PushHandle(L, server->GetVehicleManager()->GetById(reference->id));
                break;
            case lua::tags::StaticObject:
                PushHandle(L, server->GetStaticObjectManager()->GetById(reference->id));
                break;
            case lua::tags::World:
                // The World lookup result is converted to weak_ptr<World> explicitly before it is
                // wrapped.
                PushHandle(L, std::weak_ptr<World>(server->GetWorldManager()->GetById(reference->id)));
                break;
            // A tag with no case here, the checkpoint tag included, reads as nil.
            default:
                lua_pushnil(L);
                break;
            }
        }
    }

    const lua::ScriptObjectCodec& EntityCodec()
    {
        // A function-local static is built once on first use, and every caller gets the same
        // codec.
        static const lua::ScriptObjectCodec codec{&Describe, &Push};
        return codec;
    }
}
