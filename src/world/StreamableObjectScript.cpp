#include "scripting/WeakHandle.h"
#include "world/StreamableObject.h"
#include "world/World.h"

#include <luabind/luabind.hpp>

namespace vesk::entities
{
    // Named, so that the class's own members do not hide them.
    namespace streamable_script
    {
        lua::WeakHandle<World> GetWorld(const StreamableObject& object)
        {
            return lua::WeakHandle<World>(object.GetWorld());
        }

        // A removed world's handle arrives as null; the object's own SetWorld
        // decides what an expired world means (a player ignores it).
        void SetWorld(StreamableObject& object, World* world)
        {
            object.SetWorld(world ? world->weak_from_this() : std::weak_ptr<World>());
        }

        int32_t GetX(const CellID& id) { return id.x; }
        int32_t GetY(const CellID& id) { return id.y; }
    }

    void StreamableObject::RegisterLua(lua_State* L)
    {
        luabind::class_<CellID> cellId("CellID");
        cellId
            .property("x", &streamable_script::GetX)
            .property("y", &streamable_script::GetY);

        luabind::class_<StreamableObject, lua::WeakHandle<StreamableObject>> streamable("StreamableObject");
        streamable
            .def("GetWorld", &streamable_script::GetWorld)
            .def("SetWorld", &streamable_script::SetWorld)
            .def("GetCellId", &StreamableObject::GetCellId)
            .def("SetEnabled", &StreamableObject::SetEnabled)
            .def("GetEnabled", &StreamableObject::GetEnabled)
            .def("GetStreamDistance", &StreamableObject::GetStreamDistance)
            .def("SetStreamDistance", &StreamableObject::SetStreamDistance);

        luabind::module(L)[cellId, streamable];
    }
}
