#include "api/ScriptSupport.h"
#include "api/TypeName.h"
#include "core/Server.h"
#include "shared/Colour.h"
#include "shared/EulerRotation.h"
#include "shared/SteamID.h"
#include "shared/Weapon.h"
#include "world/EntityCommon.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/StaticObject.h"
#include "world/StaticObjectManager.h"
#include "world/Vehicle.h"
#include "world/VehicleManager.h"

#include <luabind/luabind.hpp>

#include <stdexcept>

namespace vesk::entities
{
    // Named, so that the class's own members do not hide them.
    namespace player_script
    {
        using Handle = lua::WeakHandle<Player>;

        // The C++ side of the script enumeration CollisionGroup.
        struct CollisionGroupValues
        {
        };

        Handle GetById(lua_State* L, uint32_t id)
        {
            return Handle(api::ServerFromState(L).GetPlayerManager()->GetById(id));
        }

        luabind::object Match(lua_State* L, const std::string& text)
        {
            luabind::object found = luabind::newtable(L);
            int index = 1;
            for (const auto& player : api::ServerFromState(L).GetPlayerManager()->FindByName(text))
                found[index++] = Handle(player);
            return found;
        }

        // A removed player is equal to nobody.
        bool Equal(const Player& player, const luabind::object& other)
        {
            const auto otherPlayer = luabind::object_cast_nothrow<Player*>(other);
            return otherPlayer && *otherPlayer && (*otherPlayer)->GetId() == player.GetId();
        }

        EulerRotation GetAngle(const Player& player) { return NormalisedAngle(player.GetRotation()); }
        uint32_t GetState(const Player& player) { return static_cast<uint32_t>(player.GetState()); }
        SteamID GetSteamId(const Player& player) { return player.GetSteamId(); }

        luabind::object GetInventory(const Player& player, lua_State* L)
        {
            luabind::object inventory = luabind::newtable(L);
            for (const auto& [slot, weapon] : player.GetInventory())
                inventory[slot] = weapon;
            return inventory;
        }

        Weapon GetEquippedWeapon(const Player& player)
        {
            const auto& inventory = player.GetInventory();
            const auto found = inventory.find(player.GetEquippedSlot());
            return found == inventory.end() ? Weapon() : found->second;
        }

        lua::WeakHandle<Vehicle> GetVehicle(const Player& player, lua_State* L)
        {
            return lua::WeakHandle<Vehicle>(api::ServerFromState(L).GetVehicleManager()->GetById(player.GetVehicleId()));
        }

        template <class Target>
        void SetTarget(luabind::object& result, const char* kind, const std::shared_ptr<Target>& target,
            const Vector3& offset)
        {
            if (!target)
                return;
            if (kind)
                result[kind] = lua::WeakHandle<Target>(target);
            result["entity"] = lua::WeakHandle<Target>(target);
            result["position"] = Vector3(target->GetPosition() + offset);
        }

        luabind::object GetAimTarget(const Player& player, lua_State* L)
        {
            const packets::AimComponent* aim = nullptr;
            if (player.GetState() == PlayerStates::OnFoot)
                aim = &player.GetLastOnFootSync().aim;
            else if (player.GetState() == PlayerStates::StuntPos)
                aim = &player.GetLastStuntPosSync().aim;
            else
                throw std::runtime_error("Cannot get aim position of player not on-foot/stunt-position!");

            Server& server = api::ServerFromState(L);
            luabind::object result = luabind::newtable(L);
            if (aim->playerId)
                SetTarget(result, "player", server.GetPlayerManager()->GetById(*aim->playerId).lock(), aim->offset);
            else if (aim->vehicleId)
                SetTarget(result, "vehicle", server.GetVehicleManager()->GetById(*aim->vehicleId).lock(), aim->offset);
            else if (aim->staticObjectId)
                SetTarget(result, nullptr, server.GetStaticObjectManager()->GetById(*aim->staticObjectId).lock(),
                    aim->offset);
            else
                result["position"] = aim->offset;
            return result;
        }
    }

    void Player::Register(lua_State* L)
    {
        luabind::class_<player_script::CollisionGroupValues> collisionGroup("CollisionGroup");
        api::AddTypeName(collisionGroup)
            .enum_("values")[
                luabind::value("Player", 1),
                luabind::value("Vehicle", 16)
            ];

        luabind::class_<Player, StreamableObject, player_script::Handle> player("Player");
        player.scope[
            luabind::def("GetById", &player_script::GetById),
            luabind::def("Match", &player_script::Match)
        ];
        api::AddTypeName(player)
            .def("__tostring", &Player::GetName)
            .def("__eq", &player_script::Equal)
            .def("GetId", &api::GetId<Player>)
            .def("GetSteamId", &player_script::GetSteamId)
            .def("GetName", &Player::GetName)
            .def("GetPing", &Player::GetPing)
            .def("GetIP", &Player::GetIP)
            .def("GetPosition", &Player::GetPosition)
            .def("GetCameraPosition", &Player::GetCameraPosition)
            .def("GetLinearVelocity", &Player::GetLinearVelocity)
            .def("GetAngle", &player_script::GetAngle)
            .def("GetHealth", &Player::GetHealth)
            .def("GetModelId", &Player::GetModelId)
            .def("GetInventory", &player_script::GetInventory)
            .def("GetEquippedSlot", &Player::GetEquippedSlot)
            .def("GetEquippedWeapon", &player_script::GetEquippedWeapon)
            .def("GetAimTarget", &player_script::GetAimTarget)
            .def("GetColor", &Player::GetColour)
            .def("GetState", &player_script::GetState)
            .def("GetVehicle", &player_script::GetVehicle)
            .def("InVehicle", &Player::InVehicle)
            .def("GetWeatherSeverity", &Player::GetWeatherSeverity)
            .def("GetMoney", &Player::GetMoney)
            .def("GetParachuting", &Player::IsParachuting)
            .def("IsFullyAuthenticated", &Player::IsFullyAuthenticated);
        luabind::module(L)[collisionGroup, player];
    }
}
