/*
 * Exposes checkpoints to Lua as the class Checkpoint. Scripts create them through the server's
 * checkpoint manager, so each new checkpoint gets its network id, grid cell and EntitySpawn event
 * before it is moved to the default world. The table form then applies the optional fields in
 * order. GetById looks in the same pool, and the instance methods map straight onto the C++
 * getters and setters, so a change made from a script is only stored until the next stream-in or
 * respawn.
 */
#include "api/ScriptSupport.h"
#include "core/Server.h"
#include "world/Checkpoint.h"
#include "world/CheckpointManager.h"
#include "world/World.h"

#include <luabind/luabind.hpp>

#include <functional>
#include <optional>
#include <vector>

namespace vesk::entities
{
    // Named, so that the class's own members do not hide them.
    namespace checkpoint_script
    {
        using Handle = lua::WeakHandle<Checkpoint>;

        // Only the position is filled in; every other value keeps its CreateInfo or class default
        // until set. An exhausted id pool throws out of Create, and nothing is placed in a world.
        std::shared_ptr<Checkpoint> CreateAt(Server& server, const Vector3& position)
        {
            packets::CheckpointCreateInfo info;
            info.position = position;
            std::shared_ptr<Checkpoint> checkpoint = server.GetCheckpointManager()->Create(info);
            // EntitySpawn has already fired inside Create, so a spawn handler runs before this
            // call and before any table settings.
            checkpoint->SetWorld(api::DefaultWorld(server));
            return checkpoint;
        }

        // Checkpoint.Create(position) gives a checkpoint at the position in the default world,
        // with every other value at its default.
        Handle Create(lua_State* L, const Vector3& position)
        {
            return Handle(CreateAt(api::ServerFromState(L), position));
        }

        // Every value is read before the checkpoint is made, so a wrong one
        // leaves nothing behind; the settings then apply in the table's order.
        Handle CreateFromTable(lua_State* L, const luabind::object& table)
        {
            // A non-table argument fails before any field is read; position is the only required
            // field.
            api::ExpectTable(table);
            Server& server = api::ServerFromState(L);
            const auto position = api::RequiredField<Vector3>(table, "position");

            // Each recognised key appends one closure. A key no branch matches is ignored, and
            // position, read above, matches no branch either.
            std::vector<std::function<void(Checkpoint&)>> settings;
            // Kept out of the closures and true when the key is absent.
            bool enabled = true;
            api::ForEachField(table, [&](const std::string& key, const luabind::object& value) {
                if (key == "text")
                {
                    const auto text = luabind::object_cast<std::string>(value);
                    settings.push_back([text](Checkpoint& c) { c.SetText(text); });
                }
                else if (key == "type")
                {
                    // The wire carries one byte; a creation table keeps no more.
                    const auto type = luabind::object_cast<uint32_t>(value) & 0xFF;
                    // For example, 300 is stored as 300 & 0xFF = 44, and the default 17 is kept as
                    // it is. The plain SetType method stores the full value.
                    settings.push_back([type](Checkpoint& c) { c.SetType(type); });
                }
                else if (key == "activation_box")
                {
                    const auto box = luabind::object_cast<Vector3>(value);
                    settings.push_back([box](Checkpoint& c) { c.SetActivationBox(box); });
                }
                else if (key == "despawn_on_enter")
                {
                    const auto flag = luabind::object_cast<bool>(value);
                    settings.push_back([flag](Checkpoint& c) { c.SetDespawnOnEnter(flag); });
                }
                else if (key == "create_trigger")
                {
                    const auto flag = luabind::object_cast<bool>(value);
                    settings.push_back([flag](Checkpoint& c) { c.SetCreateTrigger(flag); });
                }
                else if (key == "create_checkpoint")
                {
                    const auto flag = luabind::object_cast<bool>(value);
                    settings.push_back([flag](Checkpoint& c) { c.SetCreateCheckpoint(flag); });
                }
                else if (key == "create_indicator")
                {
                    const auto flag = luabind::object_cast<bool>(value);
                    settings.push_back([flag](Checkpoint& c) { c.SetCreateIndicator(flag); });
                }
                else if (key == "world")
                {
                    // Without this key the checkpoint stays in the default world that CreateAt
                    // gave it.
                    const auto world = api::WorldField(value);
                    settings.push_back([world](Checkpoint& c) { c.SetWorld(world); });
                }
                else if (key == "enabled")
                {
                    enabled = luabind::object_cast<bool>(value);
                }
            });

            // Only here is the checkpoint made, placed in the default world, with EntitySpawn
            // fired before the collected settings apply.
            std::shared_ptr<Checkpoint> checkpoint = CreateAt(server, position);
            for (const auto& apply : settings)
                apply(*checkpoint);
            // Applied after every other setting, whatever the key's place in the table.
            checkpoint->SetEnabled(enabled);
            return Handle(checkpoint);
        }

        // An unknown id passes an empty weak pointer to the handle, and no error is raised here.
        Handle GetById(lua_State* L, uint32_t id)
        {
            return Handle(api::ServerFromState(L).GetCheckpointManager()->GetById(id));
        }
    }

    void Checkpoint::RegisterLua(lua_State* L)
    {
        // StreamableObject is named as the base, so its script methods also reach checkpoints, and
        // the handle type is the holder scripts receive.
        luabind::class_<Checkpoint, StreamableObject, checkpoint_script::Handle> checkpoint("Checkpoint");
        // Create is bound twice and luabind picks the overload by argument: a vector gives a plain
        // checkpoint, a table the full creation.
        checkpoint
            .scope[
                luabind::def("Create", &checkpoint_script::Create),
                luabind::def("Create", &checkpoint_script::CreateFromTable),
                luabind::def("GetById", &checkpoint_script::GetById)
            ]
            .def("GetId", &api::GetId<Checkpoint>)
            .def("__eq", &api::SameId<Checkpoint>)
            .def("Remove", &Checkpoint::Remove)
            .def("Respawn", &Checkpoint::Respawn)
            .def("GetPosition", &Checkpoint::GetPosition)
            .def("SetPosition", &Checkpoint::SetPosition)
            .def("GetText", &Checkpoint::GetText)
            .def("SetText", &Checkpoint::SetText)
            .def("GetType", &Checkpoint::GetType)
            .def("SetType", &Checkpoint::SetType)
            .def("GetActivationBox", &Checkpoint::GetActivationBox)
            .def("SetActivationBox", &Checkpoint::SetActivationBox)
            .def("GetDespawnOnEnter", &Checkpoint::GetDespawnOnEnter)
            .def("SetDespawnOnEnter", &Checkpoint::SetDespawnOnEnter)
            .def("GetCreateTrigger", &Checkpoint::GetCreateTrigger)
            .def("SetCreateTrigger", &Checkpoint::SetCreateTrigger)
            .def("GetCreateCheckpoint", &Checkpoint::GetCreateCheckpoint)
            .def("SetCreateCheckpoint", &Checkpoint::SetCreateCheckpoint)
            .def("GetCreateIndicator", &Checkpoint::GetCreateIndicator)
            .def("SetCreateIndicator", &Checkpoint::SetCreateIndicator);
        // Nothing is visible to scripts until the class is added to the state's global module
        // here.
        luabind::module(L)[checkpoint];
    }
}
