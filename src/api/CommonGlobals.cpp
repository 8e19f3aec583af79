/*
 * Builds the globals every script state shares. It publishes constant-only classes for seats,
 * weapon slots, damage sources and player states, and a Weapon value class whose ids come from a
 * name table. It adds Copy and IsValid, and replaces print and warn with functions that log
 * through the server's logger. IsValid first checks that a value is a live weak handle of a known
 * script class, then optionally asks the object's own IsValid method.
 */
#include "api/Api.h"
#include "core/Logging.h"
#include "scripting/Binding.h"
#include "scripting/LuaValueCopy.h"
#include "scripting/Module.h"
#include "shared/Enumerations.h"
#include "shared/Printable.h"
#include "shared/Weapon.h"
#include "world/PlayerStates.h"

#include <lua.hpp>
#include <luabind/detail/class_rep.hpp>
#include <luabind/detail/object_rep.hpp>
#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

namespace vesk::api
{
    namespace
    {
        // Several names share an id: vehicle-mounted weapons go by their
        // vehicles' names too.
        struct WeaponName
        {
            const char* name;
            int id;
        };

        // Each entry becomes one integer constant of the Weapon class. Entries that repeat an id
        // make several names read the same number.
        constexpr WeaponName kWeaponNames[] = {
            {"Handgun", 2},
            {"Revolver", 4},
            {"SMG", 5},
            {"SawnOffShotgun", 6},
            {"Assault", 11},
            {"Shotgun", 13},
            {"Sniper", 14},
            {"RocketLauncher", 16},
            {"GrenadeLauncher", 17},
            {"Vulcan", 26},
            {"Minigun", 26},
            {"MinigunVehicle", 26},
            {"MachinegunARVE", 26},
            {"MinigunARVE", 26},
            {"MinigunLAVE", 26},
            {"MachineGun", 28},
            {"SAM", 31},
            {"SentryGun", 32},
            {"Cannon", 34},
            {"Flak", 34},
            {"BigCannon", 34},
            {"BubbleGun", 43},
            {"Grapplinghook", 52},
            {"TeshkRocketLauncher", 66},
            {"AlphaDLCWeapon", 100},
            {"Airzooka", 101},
            {"ClusterBombLauncher", 102},
            {"SignatureGun", 103},
            {"QuadRocketLauncher", 104},
            {"MultiTargetRocketLauncher", 105},
            {"RocketLAVE", 116},
            {"RocketARVE", 116},
            {"V022_VHLRKT", 116},
            {"V023_VHLRKT", 116},
            {"V089_VHLRKT", 116},
            {"MinigunTank", 128},
            {"V039_VHLMG", 128},
            {"V022_VHLMG_R", 128},
            {"V089_VHLMG_L", 128},
            {"V059_MG", 128},
            {"V022_VHLMG_L", 128},
            {"MachineGunLAVE", 128},
            {"V023_VHLMG_L", 128},
            {"V024_VHLMG_R", 128},
            {"V024_VHLMG_L", 128},
            {"V089_VHLMG_R", 128},
            {"V023_VHLMG_R", 128},
            {"HeavyMachineGun", 129},
            {"CannonHover", 134},
            {"CannonLAVE_V016", 134},
            {"CannonLAVE", 134},
            {"CannonTUKTUK", 134},
            {"CannonARVE", 134},
            {"V039_VHLGL_R", 139},
            {"V039_VHLGL_L", 139},
        };
        // Pins the table at 55 entries, so adding or removing a name fails to compile until the
        // count changes too.
        static_assert(sizeof(kWeaponNames) / sizeof(kWeaponNames[0]) == 55);

        // Tags for the constant-only classes.
        struct VehicleSeatConstants
        {
        };
        struct WeaponSlotConstants
        {
        };
        struct DamageEntityConstants
        {
        };
        struct PlayerStateConstants
        {
        };

        // Casts any enumeration to int, so each constant reaches Lua as a plain number.
        template <typename Enum>
        luabind::value Constant(const char* name, Enum value)
        {
            return luabind::value(name, static_cast<int>(value));
        }

        // The script classes whose objects scripts hold by weak handle.
        constexpr const char* kHandleClasses[] = {"Vehicle", "Player", "Checkpoint", "StaticObject", "World", "Event"};

        // Whether the value is a handle of one of those classes whose object
        // still exists. A gone object gives the handle a null pointer.
        bool IsLiveHandle(const luabind::object& value)
        {
            lua_State* L = value.interpreter();
            // The value is pushed so luabind can inspect it as a stack slot. The pop below
            // restores the stack before any return.
            value.push(L);
            const luabind::detail::object_rep* instance = luabind::detail::get_instance(L, -1);
            lua_pop(L, 1);
            // A plain Lua value has no luabind instance, and an unnamed class cannot match the
            // list.
            if (!instance || !instance->crep()->name())
                return false;
            const char* name = instance->crep()->name();
            const bool isHandle = std::any_of(std::begin(kHandleClasses), std::end(kHandleClasses),
                                              [name](const char* handle) { return std::strcmp(name, handle) == 0; });
            if (!isHandle)
                return false;
            const auto* crep = instance->crep();
            // Asks the instance for a pointer of its own class type. A handle whose object is gone
            // yields null, so this returns false.
            return instance->get_instance(crep->classes().get(crep->type())).first != nullptr;
        }

        // When callMethod is false, or the handle is dead, only liveness decides the result.
        bool IsValidCalling(const luabind::object& value, bool callMethod)
        {
            const bool alive = IsLiveHandle(value);
            if (!alive || !callMethod)
                return alive;
            // Looked up as a script would, through the metatable.
            const luabind::object method = value["IsValid"];
            // A class without an IsValid method counts as valid once its handle is live.
            if (luabind::type(method) == LUA_TNIL)
                return true;
            const luabind::object result = luabind::call_function<luabind::object>(method, value);
            // Any result other than a boolean, nil included, raises a ConversionError naming
            // "boolean".
            if (luabind::type(result) != LUA_TBOOLEAN)
                throw lua::ConversionError("boolean");
            return luabind::object_cast<bool>(result);
        }

        // The one-argument IsValid always consults the object's method. The two-argument overload
        // lets a script pass false to check liveness only.
        bool IsValid(const luabind::object& value) { return IsValidCalling(value, true); }

        luabind::object Copy(const luabind::object& value)
        {
            lua_State* L = value.interpreter();
            // The original is pushed so CopyLuaValue can read it from the top of the stack.
            value.push(L);
            try
            {
                // CopyLuaValue leaves the copy above the original, which is why two values are
                // popped on success.
                lua::CopyLuaValue(L, -1, L);
            }
            catch (...)
            {
                // On failure only the original pushed above is removed, and then the exception
                // goes on to the caller.
                lua_pop(L, 1);
                throw;
            }
            // The object takes its own reference to the copy, so popping both stack slots
            // afterwards leaves it valid.
            luabind::object copy(luabind::from_stack(L, -1));
            lua_pop(L, 2);
            return copy;
        }

        // Every argument through Lua's own text conversion, joined by tabs,
        // behind "[module] " in a module state. The line is built in a Lua
        // buffer first: a failing __tostring raises a Lua error, which must
        // not unwind through C++ objects.
        template <SeverityLevel Level>
        int Print(lua_State* L)
        {
            // The argument count is read before the buffer is set up, because the buffer may use
            // stack slots above the arguments.
            const int count = lua_gettop(L);
            luaL_Buffer line;
            luaL_buffinit(L, &line);
            // By name: finalisers that run while the state closes print too,
            // when the module is already gone from it.
            if (const char* name = lua::ModuleNameOf(L))
            {
                // Copied out first: adding to the buffer may raise.
                char prefix[300];
                // snprintf cuts a long module name short so the prefix always fits the 300 bytes.
                std::snprintf(prefix, sizeof prefix, "[%s] ", name);
                luaL_addstring(&line, prefix);
            }
            for (int i = 1; i <= count; ++i)
            {
                // luaL_tolstring applies __tostring and pushes the text, which luaL_addvalue then
                // moves into the buffer.
                if (!luaL_tolstring(L, i, nullptr))
                    return luaL_error(L, "tostring must return a string to print");
                luaL_addvalue(&line);
                // Tabs go only between arguments. For example, print(1, "a") logs "1\ta" with no
                // trailing tab.
                if (i < count)
                    luaL_addchar(&line, '\t');
            }
            // This leaves the joined line as one string on top of the stack.
            luaL_pushresult(&line);
            size_t length = 0;
            // The length is kept so that any zero bytes inside the text are not cut off.
            const char* text = lua_tolstring(L, -1, &length);
            try
            {
                // One record, whatever the text: a line break in it could pass
                // for a line of the server's own.
                BOOST_LOG_SEV(GlobalLogger::get(), Level) << util::PrintableKeepingTabs(std::string(text, length));
            }
            catch (...)
            {
                // A failing log sink must not unwind through the Lua library.
            }
            // print and warn return nothing to Lua.
            return 0;
        }
    }

    // The constant classes are built first, then published in one module call together with Copy
    // and IsValid.
    void RegisterCommonGlobals(lua_State* L)
    {
        using luabind::class_;
        using luabind::def;

        luabind::class_<VehicleSeatConstants> vehicleSeat("VehicleSeat");
        vehicleSeat.enum_("constants")[Constant("Driver", VehicleSeat::Driver),
                                       Constant("Passenger", VehicleSeat::Passenger),
                                       Constant("Passenger1", VehicleSeat::Passenger1),
                                       Constant("Passenger2", VehicleSeat::Passenger2),
                                       Constant("Passenger3", VehicleSeat::Passenger3),
                                       Constant("Passenger4", VehicleSeat::Passenger4),
                                       Constant("MountedGun1", VehicleSeat::MountedGun1),
                                       Constant("MountedGun2", VehicleSeat::MountedGun2),
                                       Constant("RooftopStunt", VehicleSeat::RooftopStunt),
                                       Constant("BellyStunt", VehicleSeat::BellyStunt),
                                       Constant("ClingStunt", VehicleSeat::ClingStunt)];

        luabind::class_<WeaponSlotConstants> weaponSlot("WeaponSlot");
        weaponSlot.enum_("constants")[Constant("Left", WeaponSlot::Left), Constant("Right", WeaponSlot::Right),
                                      Constant("Primary", WeaponSlot::Primary)];

        luabind::class_<Weapon> weapon("Weapon");
        // A Weapon takes its id alone, or its id with one or two 16-bit values.
        weapon.def(luabind::constructor<uint8_t>())
            .def(luabind::constructor<uint8_t, uint16_t>())
            .def(luabind::constructor<uint8_t, uint16_t, uint16_t>())
            .def_readwrite("id", &Weapon::id)
            .def_readwrite("ammo_clip", &Weapon::clipAmmo)
            .def_readwrite("ammo_reserve", &Weapon::reserveAmmo);
        {
            // The enum object is kept in a block so that every name can be added to it in a loop.
            auto ids = weapon.enum_("ids");
            for (const WeaponName& name : kWeaponNames)
                ids[luabind::value(name.name, name.id)];
        }

        luabind::class_<DamageEntityConstants> damageEntity("DamageEntity");
        damageEntity.enum_("constants")[Constant("None", DamageEntity::None),
                                        Constant("Physics", DamageEntity::Physics),
                                        Constant("Bullet", DamageEntity::Bullet),
                                        Constant("Explosion", DamageEntity::Explosion),
                                        Constant("Vehicle", DamageEntity::Vehicle)];

        using entities::PlayerStates;
        luabind::class_<PlayerStateConstants> playerState("PlayerState");
        playerState.enum_("constants")[Constant("None", PlayerStates::None),
                                       Constant("InVehicle", PlayerStates::InVehicle),
                                       Constant("InVehiclePassenger", PlayerStates::InVehiclePassenger),
                                       Constant("InMountedGun", PlayerStates::InMountedGun),
                                       Constant("OnFoot", PlayerStates::OnFoot),
                                       Constant("StuntPos", PlayerStates::StuntPos)];

        // The two IsValid definitions share one name, and luabind resolves them by argument count.
        luabind::module(L)[def("Copy", &Copy), def("IsValid", &IsValid), def("IsValid", &IsValidCalling), vehicleSeat,
                           weaponSlot, weapon, damageEntity,
                           playerState];

        // Lua's own print is replaced, and warn is set to the same code at warning severity.
        lua_pushcfunction(L, &Print<SeverityLevel::info>);
        lua_setglobal(L, "print");
        lua_pushcfunction(L, &Print<SeverityLevel::warning>);
        lua_setglobal(L, "warn");
    }
}
