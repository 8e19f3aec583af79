/*
 * The StaticObject script class. There are two Create forms: a positional one that places the
 * object in the default world, and a table one with optional fields. GetById looks an object up in
 * the server's pool. Two wrappers turn Euler angles into the quaternions the object stores.
 * RegisterLua binds these together with the object's own methods, and scripts hold weak handles
 * rather than owning the objects.
 */
#include "api/ScriptSupport.h"
#include "core/Server.h"
#include "shared/EulerRotation.h"
#include "world/StaticObject.h"
#include "world/StaticObjectManager.h"
#include "world/World.h"

#include <luabind/luabind.hpp>

#include <stdexcept>

namespace vesk::entities
{
    // Named, so that the class's own members do not hide them.
    namespace static_object_script
    {
        using Handle = lua::WeakHandle<StaticObject>;

        // Only position, rotation and model go into the create info. Collision, fixed and enabled
        // keep the object's defaults unless the caller sets them afterwards.
        std::shared_ptr<StaticObject> Make(Server& server, const Vector3& position, const EulerRotation& angle,
            const std::string& model)
        {
            packets::StaticObjectCreateInfo info;
            info.position = position;
            info.angle = api::ToQuaternion(angle);
            info.model = model;
            return server.GetStaticObjectManager()->Create(info);
        }

        // The positional form always places the object in the server's default world, with
        // collision, fixed and enabled left at their defaults.
        Handle Create(lua_State* L, const Vector3& position, const EulerRotation& angle, const std::string& model)
        {
            Server& server = api::ServerFromState(L);
            std::shared_ptr<StaticObject> object = Make(server, position, angle, model);
            object->SetWorld(api::DefaultWorld(server));
            return Handle(object);
        }

        // position, angle and model are required. collision, world, enabled and fixed are
        // optional, and any other key is ignored.
        Handle CreateFromTable(lua_State* L, const luabind::object& table)
        {
            api::ExpectTable(table);
            Server& server = api::ServerFromState(L);
            const auto position = api::RequiredField<Vector3>(table, "position");
            const auto angle = api::RequiredField<EulerRotation>(table, "angle");
            const auto model = api::RequiredField<std::string>(table, "model");

            bool enabled = true;
            bool fixed = true;
            std::string collision;
            std::shared_ptr<World> world = api::DefaultWorld(server);
            // Each optional field is read as it comes; a value of the wrong type makes the cast
            // throw before any object is created.
            api::ForEachField(table, [&](const std::string& key, const luabind::object& value) {
                if (key == "collision")
                    collision = luabind::object_cast<std::string>(value);
                else if (key == "world")
                    world = api::WorldField(value);
                else if (key == "enabled")
                    enabled = luabind::object_cast<bool>(value);
                else if (key == "fixed")
                    fixed = luabind::object_cast<bool>(value);
            });
            // For example, fixed set to false with no collision throws before anything is created,
            // so nothing enters the pool. fixed left at true with no collision is accepted.
            if (collision.empty() && !fixed)
                throw std::runtime_error("Cannot create static object with no collision and fixed set to false");

            std::shared_ptr<StaticObject> object = Make(server, position, angle, model);
            // These are set only after the pool has created the object.
            object->SetEnabled(enabled);
            object->SetCollision(collision);
            object->SetWorld(world);
            object->SetFixed(fixed);
            return Handle(object);
        }

        Handle GetById(lua_State* L, uint32_t id)
        {
            return Handle(api::ServerFromState(L).GetStaticObjectManager()->GetById(id));
        }

        // The script passes Euler angles, which are converted to the quaternion the object stores.
        void SetAngle(StaticObject& object, const EulerRotation& angle) { object.SetAngle(api::ToQuaternion(angle)); }

        void Teleport(StaticObject& object, const Vector3& position, const EulerRotation& angle)
        {
            object.Teleport(position, api::ToQuaternion(angle));
        }
    }

    void StaticObject::RegisterLua(lua_State* L)
    {
        // The weak handle is the holder type, so script references never keep a removed object
        // alive.
        luabind::class_<StaticObject, StreamableObject, static_object_script::Handle> object("StaticObject");
        object
            .scope[
                luabind::def("Create", &static_object_script::Create),
                luabind::def("Create", &static_object_script::CreateFromTable),
                luabind::def("GetById", &static_object_script::GetById)
            ]
            .def("GetId", &api::GetId<StaticObject>)
            .def("__eq", &api::SameId<StaticObject>)
            .def("Remove", &StaticObject::Remove)
            .def("Respawn", &StaticObject::Respawn)
            .def("SetPosition", &StaticObject::SetPosition)
            .def("GetPosition", &StaticObject::GetPosition)
            .def("SetAngle", &static_object_script::SetAngle)
            .def("GetAngle", &StaticObject::GetAngle)
            .def("GetModel", &StaticObject::GetModel)
            .def("GetCollision", &StaticObject::GetCollision)
            .def("Teleport", &static_object_script::Teleport);
        luabind::module(L)[object];
    }
}
