/*
 * Exposes the server's Player to Lua through luabind. Register builds a CollisionGroup enumeration
 * and a Player class whose instances are held through weak handles. GetById and Match sit on the
 * class table, and the methods are bound either straight to Player members or to the adapters in
 * player_script. Adapters that need server state find the Server from the lua_State. They also
 * convert script Euler angles to and from quaternions, wrap entities in weak handles, and move
 * values on and off the Lua stack so that it ends as it began. Register must run on a state before
 * scripts can use Player or CollisionGroup.
 */
#include "api/ScriptSupport.h"
#include "core/Server.h"
#include "shared/Colour.h"
#include "shared/EulerRotation.h"
#include "shared/SteamID.h"
#include "shared/Weapon.h"
#include "world/EntityCommon.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/PlayerScript.h"
#include "world/StaticObject.h"
#include "world/StaticObjectManager.h"
#include "world/Vehicle.h"
#include "world/VehicleManager.h"

#include <lua.hpp>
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

        // The Server is found from the Lua state. The handle wraps whatever weak reference the
        // manager returns for the id.
        Handle GetById(lua_State* L, uint32_t id)
        {
            return Handle(api::ServerFromState(L).GetPlayerManager()->GetById(id));
        }

        // Builds a Lua array from index 1, in the order FindByName yields players; no match gives
        // an empty table.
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
            // The cast fails for anything that is not a Player, and the pointer is null for a
            // removed one; both must hold before the ids are compared. Players are compared by id,
            // not by address.
            const auto otherPlayer = luabind::object_cast_nothrow<Player*>(other);
            return otherPlayer && *otherPlayer && (*otherPlayer)->GetId() == player.GetId();
        }

        // The stored quaternion is turned into script Euler angles by NormalisedAngle.
        EulerRotation GetAngle(const Player& player) { return NormalisedAngle(player.GetRotation()); }
        // The state enumeration reaches scripts as a plain integer.
        uint32_t GetState(const Player& player) { return static_cast<uint32_t>(player.GetState()); }
        SteamID GetSteamId(const Player& player) { return player.GetSteamId(); }

        // Keys are the slot numbers themselves, starting at 0, so a script iterating with ipairs
        // starts at slot 1 and misses slot 0.
        luabind::object GetInventory(const Player& player, lua_State* L)
        {
            luabind::object inventory = luabind::newtable(L);
            for (const auto& [slot, weapon] : player.GetInventory())
                inventory[slot] = weapon;
            return inventory;
        }

        // When the equipped slot holds nothing, a default-constructed Weapon is returned.
        Weapon GetEquippedWeapon(const Player& player)
        {
            const auto& inventory = player.GetInventory();
            const auto found = inventory.find(player.GetEquippedSlot());
            return found == inventory.end() ? Weapon() : found->second;
        }

        // The vehicle is looked up by the player's vehicle id, and whatever weak reference the
        // manager returns is wrapped.
        lua::WeakHandle<Vehicle> GetVehicle(const Player& player, lua_State* L)
        {
            const auto vehicles = api::ServerFromState(L).GetVehicleManager();
            return lua::WeakHandle<Vehicle>(vehicles->GetById(player.GetVehicleId()));
        }

        // Nothing is written when the target is gone, so the result table stays empty. Otherwise
        // "entity" is always set, plus a field named by kind when one is given. The position is
        // the target's position plus the aim offset: a target at (10,0,5) with offset (1,2,0)
        // gives (11,2,5).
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

        // Script Euler angles are converted to a quaternion before reaching Player::SetAngle.
        void SetAngle(Player& player, const EulerRotation& angle) { player.SetAngle(api::ToQuaternion(angle)); }

        // The angle goes through the same Euler-to-quaternion conversion as SetAngle.
        void Teleport(Player& player, const Vector3& position, const EulerRotation& angle)
        {
            player.Teleport(position, api::ToQuaternion(angle));
        }

        // Kick and Ban are each registered twice, once with no reason and once with one, and
        // luabind picks the form by argument count.
        void KickBare(Player& player) { player.Kick(); }
        void BanBare(Player& player) { player.Ban(); }
        void Kick(Player& player, const std::string& reason) { player.Kick(reason); }
        void Ban(Player& player, const std::string& reason) { player.Ban(reason); }

        // A target that has left arrives as null: the player's action then
        // finds nobody.
        std::weak_ptr<Player> Target(Player* target)
        {
            // A null target yields an empty weak pointer rather than a dereference.
            return target ? std::weak_ptr<Player>(target->GetSharedPtr()) : std::weak_ptr<Player>();
        }
        void EnableAutoAim(Player& player, Player* target) { player.EnableAutoAim(Target(target)); }
        void DisableAutoAim(Player& player, Player* target) { player.DisableAutoAim(Target(target)); }

        // A vehicle that has been removed arrives as null and raises a script error instead of
        // sending a request.
        void EnterVehicle(Player& player, Vehicle* vehicle, uint32_t seat)
        {
            if (!vehicle)
                throw std::runtime_error("Non-existent object used in statement. Was it removed?");
            player.EnterVehicle(vehicle->GetId(), seat);
        }

        // The value is pushed so PlayerValueFromLua can read it from the stack top. It is popped
        // on both the normal and the throwing path, so the Lua stack stays balanced.
        std::optional<PlayerValue> ToPlayerValue(const luabind::object& value)
        {
            lua_State* L = value.interpreter();
            value.push(L);
            try
            {
                std::optional<PlayerValue> converted = PlayerValueFromLua(L, -1);
                lua_pop(L, 1);
                return converted;
            }
            catch (...)
            {
                lua_pop(L, 1);
                throw;
            }
        }

        // The Lua value is converted first, so a conversion error throws before anything is
        // stored.
        void SetValue(Player& player, const std::string& key, const luabind::object& value)
        {
            player.SetValue(key, ToPlayerValue(value));
        }

        // Same conversion as SetValue, but the stored value is flagged networked and broadcast.
        void SetNetworkValue(Player& player, const std::string& key, const luabind::object& value)
        {
            player.SetNetworkValue(key, ToPlayerValue(value));
        }

        // A call that leaves the value out passes no value at all, which the
        // store refuses as it refuses a table.
        void SetNoValue(Player&, const std::string&)
        {
            throw std::runtime_error("Unsupported type provided to SetValue");
        }

        // The value is pushed, wrapped as a luabind object, then popped, leaving the stack as it
        // was.
        luabind::object GetValue(const Player& player, const std::string& key, lua_State* L)
        {
            PushPlayerValue(L, player.GetValue(key));
            luabind::object value(luabind::from_stack(L, -1));
            lua_pop(L, 1);
            return value;
        }

        // The aim comes from the last sync of the player's current state, so only on-foot and
        // stunt-position players have one. Any other state throws.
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
            // A player id wins over a vehicle id, and a vehicle id over a static object id. A
            // static object gets only "entity" and "position". With no target, the offset itself
            // is returned as the position.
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
        // Both values fall inside the 0 to 31 range that SendCollisionGroup accepts.
        luabind::class_<player_script::CollisionGroupValues> collisionGroup("CollisionGroup");
        collisionGroup
            .enum_("values")[
                luabind::value("Player", 1),
                luabind::value("Vehicle", 16)
            ];

        // Player objects reach scripts through the weak handle type, so a script keeps no removed
        // player alive.
        luabind::class_<Player, StreamableObject, player_script::Handle> player("Player");
        // These functions are called on the class table, as Player.GetById, not on an instance.
        player.scope[
            luabind::def("GetById", &player_script::GetById),
            luabind::def("Match", &player_script::Match)
        ];
        // __eq routes script equality through Equal, so two handles to the same player compare
        // equal.
        player
            .def("__tostring", &Player::GetName)
            .def("__eq", &player_script::Equal)
            .def("GetId", &api::GetId<Player>)
            .def("GetSteamId", &player_script::GetSteamId)
            .def("GetName", &Player::GetName)
            .def("GetPing", &Player::GetPing)
            .def("GetIP", &Player::GetIP)
            .def("GetPosition", &Player::GetPosition)
            .def("SetPosition", &Player::SetPosition)
            .def("GetCameraPosition", &Player::GetCameraPosition)
            .def("GetLinearVelocity", &Player::GetLinearVelocity)
            .def("GetAngle", &player_script::GetAngle)
            .def("SetAngle", &player_script::SetAngle)
            .def("GetHealth", &Player::GetHealth)
            .def("SetHealth", &Player::SetHealth)
            .def("GetModelId", &Player::GetModelId)
            .def("SetModelId", &Player::SetModelId)
            .def("GiveWeapon", &Player::GiveWeapon)
            .def("ClearInventory", &Player::ClearInventory)
            .def("GetInventory", &player_script::GetInventory)
            .def("GetEquippedSlot", &Player::GetEquippedSlot)
            .def("GetEquippedWeapon", &player_script::GetEquippedWeapon)
            .def("GetAimTarget", &player_script::GetAimTarget)
            .def("GetColor", &Player::GetColour)
            .def("SetColor", &Player::SetColor)
            .def("Teleport", &player_script::Teleport)
            .def("GetState", &player_script::GetState)
            .def("GetVehicle", &player_script::GetVehicle)
            .def("InVehicle", &Player::InVehicle)
            .def("SendChatMessage", &Player::SendChatMessage)
            .def("SetWeatherSeverity", &Player::SetWeatherSeverity)
            .def("GetWeatherSeverity", &Player::GetWeatherSeverity)
            .def("SetMoney", &Player::SetMoney)
            .def("GetMoney", &Player::GetMoney)
            .def("Kick", &player_script::KickBare)
            .def("Ban", &player_script::BanBare)
            .def("Kick", &player_script::Kick)
            .def("Ban", &player_script::Ban)
            .def("EnableCollision", &Player::EnableCollision)
            .def("DisableCollision", &Player::DisableCollision)
            .def("EnableAutoAim", &player_script::EnableAutoAim)
            .def("DisableAutoAim", &player_script::DisableAutoAim)
            .def("GetParachuting", &Player::IsParachuting)
            .def("EnterVehicle", &player_script::EnterVehicle)
            .def("IsFullyAuthenticated", &Player::IsFullyAuthenticated)
            .def("SetValue", &player_script::SetValue)
            .def("SetValue", &player_script::SetNoValue)
            .def("SetNetworkValue", &player_script::SetNetworkValue)
            .def("SetNetworkValue", &player_script::SetNoValue)
            .def("GetValue", &player_script::GetValue);
        // Both classes are registered together into the global module of this Lua state.
        luabind::module(L)[collisionGroup, player];
    }
}
