#include "api/Api.h"
#include "api/ScriptState.h"
#include "support/LogCapture.h"

namespace
{
    using vesk::test::ExpectSnippets;
    using vesk::test::Fails;
    using vesk::test::ScriptState;

    TEST(CommonGlobals, EnumerationsAndWeapon)
    {
        ScriptState state{&vesk::api::RegisterCommonGlobals};
        ExpectSnippets(state, {
            {"return VehicleSeat.Driver .. VehicleSeat.Passenger4 .. ' ' .. VehicleSeat.ClingStunt", "05 10"},
            {"return WeaponSlot.Left .. WeaponSlot.Right .. WeaponSlot.Primary", "012"},
            {"return DamageEntity.None .. DamageEntity.Vehicle", "04"},
            {"return PlayerState.InVehicle .. PlayerState.StuntPos", "15"},
            {"local w = Weapon(2) return w.id .. ' ' .. w.ammo_clip .. ' ' .. w.ammo_reserve", "2 0 1234"},
            {"local w = Weapon(2, 30) return w.ammo_clip .. ' ' .. w.ammo_reserve", "30 1234"},
            {"local w = Weapon(2, 30, 5) w.ammo_reserve = 6 w.id = 4 return w.id .. ' ' .. w.ammo_reserve", "4 6"},
            {"return Weapon.Handgun", "2"},
            {"return Weapon.Minigun == 26 and Weapon.Vulcan == 26 and Weapon.MinigunVehicle == 26", "true"},
            {"return Weapon.Grapplinghook .. ' ' .. Weapon.MachinegunARVE .. ' ' .. Weapon.V039_VHLGL_L", "52 26 139"},
            {"return Weapon(2).__type", "Weapon"},
            Fails("return Weapon('a')", "overload"),
            Fails("return Weapon()", "overload"),
        });
    }

    TEST(CommonGlobals, IsValidOfValues)
    {
        ScriptState state{&vesk::api::RegisterCommonGlobals, &vesk::api::RegisterVectors};
        ExpectSnippets(state, {
            {"return IsValid(nil)", "false"},
            {"return IsValid(5) or IsValid('x') or IsValid({}) or IsValid(print)", "false"},
            {"return IsValid(Vector3())", "false"},
            {"return IsValid(Weapon(2), true) or IsValid(Weapon(2), false)", "false"},
            {"local called = false local t = setmetatable({}, {__index = function() called = true end})"
             " IsValid(t) return called", "false"},
        });
    }

    struct PrintCase
    {
        const char* code;
        const char* logged;
    };

    TEST(CommonGlobals, PrintAndWarnWriteOneRecord)
    {
        const PrintCase cases[] = {
            {"print(1, nil, true)", "[info ] 1\tnil\ttrue\n"},
            {"print()", "[info ] \n"},
            {"warn('careful')", "[warn ] careful\n"},
            {"print('a\\nb')", "[info ] a\nb\n"},
            {"print(setmetatable({}, {__tostring = function() return 'shown' end}), 2.5)", "[info ] shown\t2.5\n"},
        };
        for (const PrintCase& c : cases)
        {
            ScriptState state{&vesk::api::RegisterCommonGlobals};
            vesk::test::LogCapture log;
            EXPECT_EQ(state.Run(c.code), "nil") << c.code;
            EXPECT_EQ(log.Text(), c.logged) << c.code;
        }
    }

    TEST(CommonGlobals, PrintOfBadTostringLogsNothing)
    {
        ScriptState state{&vesk::api::RegisterCommonGlobals};
        vesk::test::LogCapture log;
        ExpectSnippets(state, {
            Fails("print('a', setmetatable({}, {__tostring = function() return {} end}))", "tostring must return a string to print"),
        });
        EXPECT_EQ(log.Text(), "");
    }
}
