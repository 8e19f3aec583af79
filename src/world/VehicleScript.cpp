/*
 * Exposes Vehicle to Lua through luabind: static functions that create and find vehicles, and
 * methods that mostly forward to Vehicle, with small adapters where a script's types differ from
 * the engine's. Both creation paths build a VehicleCreateInfo in MakeCreateInfo, which checks the
 * model id and fills in the model's mass and two random tones. They then pass it to Place, which
 * has the server's VehicleManager make the vehicle, puts it in a world and sets its enabled flag.
 * Euler angles given by scripts are turned into quaternions before they reach the vehicle.
 */
#include "api/ScriptSupport.h"
#include "core/Server.h"
#include "shared/Colour.h"
#include "shared/EulerRotation.h"
#include "world/Player.h"
#include "world/Vehicle.h"
#include "world/VehicleManager.h"
#include "world/World.h"

#include <lua.hpp>
#include <luabind/luabind.hpp>
#include <luabind/out_value_policy.hpp>

#include <stdexcept>

namespace vesk::entities
{
    // Named, so that the class's own members do not hide them.
    namespace vehicle_script
    {
        using Handle = lua::WeakHandle<Vehicle>;

        // The accepted model ids run from 1 to 91 inclusive.
        constexpr uint32_t FirstModelId = 1;
        constexpr uint32_t LastModelId = 91;

        // The model's default mass and two random tones; the tones are drawn
        // even when the script gives its own.
        packets::VehicleCreateInfo MakeCreateInfo(uint32_t modelId, const Vector3& position,
            const EulerRotation& angle)
        {
            // Model 0 and model 92 both throw here, before any tones are drawn or the manager is
            // asked; 91 passes.
            if (modelId < FirstModelId || modelId > LastModelId)
                throw std::runtime_error("Tried to create vehicle with invalid model id!");
            packets::VehicleCreateInfo info;
            info.modelId = modelId;
            info.position = position;
            info.angle = api::ToQuaternion(angle);
            // The range check above keeps the id within the uint8_t that GetMassByModelId takes.
            // The mass it returns becomes a float for the packet.
            info.mass = static_cast<float>(Vehicle::GetMassByModelId(static_cast<uint8_t>(modelId)));
            // Both tones are filled from the one result of RandomColours.
            std::tie(info.tone1, info.tone2) = Vehicle::RandomColours();
            return info;
        }

        Handle Place(Server& server, const packets::VehicleCreateInfo& info, const std::shared_ptr<World>& world,
            bool enabled)
        {
            // If Create throws, for a NaN or for running out of ids, the exception leaves Place
            // before any world or enabled flag is touched, so the script gets nothing.
            std::shared_ptr<Vehicle> vehicle = server.GetVehicleManager()->Create(info);
            vehicle->SetWorld(world);
            vehicle->SetEnabled(enabled);
            return Handle(vehicle);
        }

        Handle Create(lua_State* L, uint32_t modelId, const Vector3& position, const EulerRotation& angle)
        {
            Server& server = api::ServerFromState(L);
            // The positional form always uses the default world and an enabled vehicle, and leaves
            // template, decal, health and velocities as VehicleCreateInfo starts them.
            return Place(server, MakeCreateInfo(modelId, position, angle), api::DefaultWorld(server), true);
        }

        Handle CreateFromTable(lua_State* L, const luabind::object& table)
        {
            // The three required fields are read first, so MakeCreateInfo can check the model and
            // fill in defaults that the optional keys below then overwrite. For example, a table
            // with mass = 500 replaces the model's mass with 500.
            api::ExpectTable(table);
            Server& server = api::ServerFromState(L);
            const auto modelId = api::RequiredField<uint32_t>(table, "model_id");
            const auto position = api::RequiredField<Vector3>(table, "position");
            const auto angle = api::RequiredField<EulerRotation>(table, "angle");
            packets::VehicleCreateInfo info = MakeCreateInfo(modelId, position, angle);

            // The same defaults as the positional form, used unless the table names "enabled" or
            // "world".
            bool enabled = true;
            std::shared_ptr<World> world = api::DefaultWorld(server);
            // Keys not listed here are skipped, and that includes the required ones already read.
            // A Lua table holds each key once, so no field is set twice. A value of the wrong type
            // makes object_cast fail before Place runs.
            api::ForEachField(table, [&](const std::string& key, const luabind::object& value) {
                if (key == "template")
                    info.templateName = luabind::object_cast<std::string>(value);
                else if (key == "decal")
                    info.decal = luabind::object_cast<std::string>(value);
                else if (key == "health")
                    info.health = luabind::object_cast<float>(value);
                else if (key == "tone1")
                    info.tone1 = luabind::object_cast<Colour>(value);
                else if (key == "tone2")
                    info.tone2 = luabind::object_cast<Colour>(value);
                else if (key == "enabled")
                    enabled = luabind::object_cast<bool>(value);
                else if (key == "world")
                    world = api::WorldField(value);
                else if (key == "mass")
                    info.mass = luabind::object_cast<float>(value);
                else if (key == "linear_velocity")
                    info.linearVelocity = luabind::object_cast<Vector3>(value);
                else if (key == "angular_velocity")
                    info.angularVelocity = luabind::object_cast<Vector3>(value);
                else if (key == "invulnerable")
                    info.invulnerable = luabind::object_cast<bool>(value);
            });
            // The manager refuses a NaN in any of the numbers before it makes
            // anything.
            return Place(server, info, world, enabled);
        }

        // A vehicle that has been flagged for removal but not yet erased by a tick is still found
        // here.
        Handle GetById(lua_State* L, uint32_t id)
        {
            return Handle(api::ServerFromState(L).GetVehicleManager()->GetById(id));
        }

        void SetAngle(Vehicle& vehicle, const EulerRotation& angle) { vehicle.SetAngle(api::ToQuaternion(angle)); }

        void Teleport(Vehicle& vehicle, const Vector3& position, const EulerRotation& angle)
        {
            vehicle.Teleport(position, api::ToQuaternion(angle));
        }

        // Both tones as two results.
        void GetColors(const Vehicle& vehicle, Colour& tone1, Colour& tone2)
        {
            tone1 = vehicle.GetTone1();
            tone2 = vehicle.GetTone2();
        }

        lua::WeakHandle<Player> GetDriver(const Vehicle& vehicle)
        {
            return lua::WeakHandle<Player>(vehicle.GetDriver());
        }

        luabind::object GetOccupants(const Vehicle& vehicle, lua_State* L)
        {
            // The result is a Lua array starting at index 1, in the order GetOccupants yields the
            // players, and it is empty when nobody is seated.
            luabind::object occupants = luabind::newtable(L);
            int index = 1;
            for (const auto& occupant : vehicle.GetOccupants())
                occupants[index++] = lua::WeakHandle<Player>(occupant);
            return occupants;
        }

        // nil switches the timer off; a number gives its low 32 bits, so -1
        // switches it off too.
        uint32_t RespawnTime(const luabind::object& value, const char* error)
        {
            // A value of 5000 gives 5000. A string, even "5000", or a boolean or a table throws
            // with the caller's message.
            switch (luabind::type(value))
            {
            case LUA_TNIL:
                return Vehicle::Never;
            case LUA_TNUMBER:
                return api::LowBits32(luabind::object_cast<double>(value));
            default:
                throw std::runtime_error(error);
            }
        }

        void SetDeathRespawnTime(Vehicle& vehicle, const luabind::object& value)
        {
            vehicle.SetDeathRespawnTime(RespawnTime(value, "Invalid value for SetDeathRespawnTime!"));
        }

        void SetUnoccupiedRespawnTime(Vehicle& vehicle, const luabind::object& value)
        {
            vehicle.SetUnoccupiedRespawnTime(RespawnTime(value, "Invalid value for SetUnoccupiedRespawnTime!"));
        }
    }

    void Vehicle::RegisterLua(lua_State* L)
    {
        using luabind::pure_out_value;
        // The third template argument makes Handle the holder that scripts keep for each vehicle,
        // and StreamableObject's script methods are inherited.
        luabind::class_<Vehicle, StreamableObject, vehicle_script::Handle> vehicle("Vehicle");
        // luabind supplies the lua_State* parameters itself, so scripts call Vehicle.Create(model,
        // position, angle) or Vehicle.Create(table), and luabind picks the overload from the
        // arguments. With pure_out_value on arguments 2 and 3, a script calls vehicle:GetColors()
        // with no arguments and receives both tones as two return values.
        vehicle
            .scope[
                luabind::def("Create", &vehicle_script::Create),
                luabind::def("Create", &vehicle_script::CreateFromTable),
                luabind::def("GetById", &vehicle_script::GetById),
                luabind::def("GetNameByModelId", &Vehicle::GetNameByModelId),
                luabind::def("GetMassByModelId", &Vehicle::GetMassByModelId)
            ]
            .def("GetId", &api::GetId<Vehicle>)
            .def("__eq", &api::SameId<Vehicle>)
            .def("__tostring", &Vehicle::GetName)
            .def("GetName", &Vehicle::GetName)
            .def("Remove", &Vehicle::Remove)
            .def("Respawn", &Vehicle::Respawn)
            .def("GetModelId", &Vehicle::GetModelId)
            .def("GetPosition", &Vehicle::GetPosition)
            .def("SetPosition", &Vehicle::SetPosition)
            .def("GetAngle", &Vehicle::GetAngle)
            .def("SetAngle", &vehicle_script::SetAngle)
            .def("Teleport", &vehicle_script::Teleport)
            .def("GetLinearVelocity", &Vehicle::GetLinearVelocity)
            .def("SetLinearVelocity", &Vehicle::SetLinearVelocity)
            .def("GetAngularVelocity", &Vehicle::GetAngularVelocity)
            .def("SetAngularVelocity", &Vehicle::SetAngularVelocity)
            .def("GetHealth", &Vehicle::GetHealth)
            .def("SetHealth", &Vehicle::SetHealth)
            .def("GetMass", &Vehicle::GetMass)
            .def("SetMass", &Vehicle::SetMass)
            .def("GetColors", &vehicle_script::GetColors,
                pure_out_value(boost::arg<2>()) + pure_out_value(boost::arg<3>()))
            .def("SetColors", &Vehicle::SetColors)
            .def("GetTemplate", &Vehicle::GetTemplate)
            .def("GetDecal", &Vehicle::GetDecal)
            .def("GetDriver", &vehicle_script::GetDriver)
            .def("GetOccupants", &vehicle_script::GetOccupants)
            .def("GetInvulnerable", &Vehicle::GetInvulnerable)
            .def("SetInvulnerable", &Vehicle::SetInvulnerable)
            .def("GetDeathRespawnTime", &Vehicle::GetDeathRespawnTime)
            .def("SetDeathRespawnTime", &vehicle_script::SetDeathRespawnTime)
            .def("GetUnoccupiedRespawnTime", &Vehicle::GetUnoccupiedRespawnTime)
            .def("SetUnoccupiedRespawnTime", &vehicle_script::SetUnoccupiedRespawnTime)
            .def("GetDeathRemove", &Vehicle::GetDeathRemove)
            .def("SetDeathRemove", &Vehicle::SetDeathRemove)
            .def("GetUnoccupiedRemove", &Vehicle::GetUnoccupiedRemove)
            .def("SetUnoccupiedRemove", &Vehicle::SetUnoccupiedRemove);
        // Registers the class in the global module, so scripts reach it by the name Vehicle.
        luabind::module(L)[vehicle];
    }
}
