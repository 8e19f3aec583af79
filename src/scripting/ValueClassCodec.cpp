#include "scripting/ValueClassCodec.h"

#include "core/Server.h"
#include "scripting/EntityHandles.h"
#include "scripting/InstanceOf.h"
#include "scripting/Module.h"
#include "shared/EulerRotation.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/StaticObject.h"
#include "world/StaticObjectManager.h"
#include "world/Vehicle.h"
#include "world/VehicleManager.h"
#include "world/World.h"
#include "world/WorldManager.h"

#include <lua.hpp>
#include <luabind/object.hpp>

#include <stdexcept>

namespace vesk::lua
{
    namespace
    {
        using luabind::detail::object_rep;

        template <class T>
        std::optional<NetworkObject> As(const object_rep& object)
        {
            const auto value = InstanceOf<T>(object, false);
            if (value && *value)
                return NetworkObject(**value);
            return std::nullopt;
        }

        // A handle whose object is gone gives no id, and a value cast would
        // read through its null pointer. The binding layer casts such a
        // handle to a null pointer of any class, so this one test finds the
        // dead handles of every class: entities, worlds and subscriptions.
        void RefuseDeadHandle(const object_rep& object)
        {
            const auto pointer = InstanceOf<entities::StreamableObject>(object, true);
            if (pointer && !*pointer)
                throw std::runtime_error("Attempted to marshal null userdata - check object existence!");
        }

        // The pool id of a live handle of T.
        template <class T>
        std::optional<NetworkObject> IdOf(const object_rep& object, uint8_t tag)
        {
            const auto pointer = InstanceOf<T>(object, true);
            if (!pointer || !*pointer)
                return std::nullopt;
            return NetworkObject(EntityReference{tag, static_cast<const UniqueId<T>&>(**pointer).GetId()});
        }

        // In the order the writer tries the classes; a checkpoint or a
        // subscription matches none of them. Allocates nothing in the state:
        // the writer's walk of a table raises no Lua error past the C++
        // frames of a send.
        std::optional<NetworkObject> Describe(lua_State* L, int index)
        {
            const object_rep* object = ObjectAt(L, index);
            if (!object)
                return std::nullopt;
            RefuseDeadHandle(*object);
            if (auto vehicle = IdOf<entities::Vehicle>(*object, tags::Vehicle))
                return vehicle;
            if (auto player = IdOf<entities::Player>(*object, tags::Player))
                return player;
            if (auto staticObject = IdOf<entities::StaticObject>(*object, tags::StaticObject))
                return staticObject;
            if (auto vector3 = As<Vector3>(*object))
                return vector3;
            if (auto vector2 = As<Vector2>(*object))
                return vector2;
            if (auto angle = InstanceOf<EulerRotation>(*object, false); angle && *angle)
                return NetworkObject(Eigen::Quaternionf((*angle)->w, (*angle)->x, (*angle)->y, (*angle)->z));
            if (auto colour = As<Colour>(*object))
                return colour;
            if (auto world = IdOf<World>(*object, tags::World))
                return world;
            return As<SteamID>(*object);
        }

        // The server whose managers know the ids; none for a state that
        // belongs to no module.
        Server* ServerOf(lua_State* L)
        {
            try
            {
                return GetModuleFromState(L)->GetServer();
            }
            catch (const std::runtime_error&)
            {
                return nullptr;
            }
        }

        // A weak handle of the entity or world with the id, nil when there is
        // none.
        void PushEntity(lua_State* L, const EntityReference& entity)
        {
            Server* server = ServerOf(L);
            if (!server)
            {
                lua_pushnil(L);
                return;
            }
            std::weak_ptr<entities::StreamableObject> found;
            switch (entity.tag)
            {
            case tags::Player:
                if (const auto players = server->GetPlayerManager())
                    found = players->GetById(entity.id);
                break;
            case tags::Vehicle:
                if (const auto vehicles = server->GetVehicleManager())
                    found = vehicles->GetById(entity.id);
                break;
            case tags::StaticObject:
                if (const auto objects = server->GetStaticObjectManager())
                    found = objects->GetById(entity.id);
                break;
            case tags::World:
            {
                const auto worlds = server->GetWorldManager();
                PushWeakWorld(L, worlds ? worlds->GetById(entity.id) : nullptr);
                return;
            }
            default:
                break;
            }
            PushWeakEntity(L, found);
        }

        void Push(lua_State* L, const NetworkObject& object)
        {
            if (const auto* rotation = std::get_if<Eigen::Quaternionf>(&object))
            {
                EulerRotation angle;
                angle.x = rotation->x();
                angle.y = rotation->y();
                angle.z = rotation->z();
                angle.w = rotation->w();
                angle.UpdateAngles();
                luabind::object(L, angle).push(L);
            }
            else if (const auto* entity = std::get_if<EntityReference>(&object))
                PushEntity(L, *entity);
            else
                std::visit([L](const auto& value) { luabind::object(L, value).push(L); }, object);
        }
    }

    const ScriptObjectCodec& ValueClassCodec()
    {
        static const ScriptObjectCodec codec{&Describe, &Push};
        return codec;
    }
}
