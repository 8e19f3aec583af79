/*
 * Tests from Lua the enumeration tables and the Weapon class, IsValid on plain values and on weak
 * handles, and how print and warn write to the log. The handle test registers two test-only C++
 * types under Lua class names and drives IsValid by changing what one of them reports. The print
 * tests capture the log around each snippet.
 */
#include "api/Api.h"
#include "api/Snippets.h"
#include "support/LuaHarness.h"
#include "scripting/WeakHandle.h"
#include "support/LogCapture.h"

#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

#include <memory>

namespace
{
    using vesk::test::ExpectSnippets;
    using vesk::test::Fails;
    using vesk::lua::WeakHandle;
    using vesk::test::LuaHarness;

    TEST(CommonGlobals, EnumerationsAndWeapon)
    {
        LuaHarness harness;
        // Weapon needs a numeric id. With only an id the clip is empty and the reserve takes a
        // fixed default, which a clip argument leaves unchanged. Several weapon names share one
        // value.
        ExpectSnippets(harness, {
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
            {"return Weapon(2).__type .. ' ' .. VehicleSeat.__type .. ' ' .. PlayerState.__type", "Weapon VehicleSeat PlayerState"},
            Fails("return Weapon('a')", "overload"),
            Fails("return Weapon()", "overload"),
        });
    }

    TEST(CommonGlobals, IsValidOfValues)
    {
        LuaHarness harness;
        // Only handles can be valid: numbers, strings, tables, functions, vectors and Weapon
        // values all give false, whatever the second argument. IsValid does not index a table, so
        // an __index metamethod never runs.
        ExpectSnippets(harness, {
            {"return IsValid(nil)", "false"},
            {"return IsValid(5) or IsValid('x') or IsValid({}) or IsValid(print)", "false"},
            {"return IsValid(Vector3())", "false"},
            {"return IsValid(Weapon(2), true) or IsValid(Weapon(2), false)", "false"},
            {"local called = false local t = setmetatable({}, {__index = function() called = true end})"
             " IsValid(t) return called", "false"},
        });
    }

    // Stands in for an entity: held by weak handle under a handle class's
    // name, with an IsValid method of its own whose answer a test sets.
    struct Entity
    {
        // Returned as it is, so a test can make IsValid receive a non-boolean.
        luabind::object answer;
        luabind::object IsValid() const { return answer; }
    };

    // Held the same way, but not of a kind that IsValid knows.
    struct Gadget
    {
    };

    TEST(CommonGlobals, IsValidOfHandles)
    {
        LuaHarness harness;
        lua_State* L = harness.State();
        // Entity is registered under the name Vehicle so that IsValid treats it as a kind it
        // knows; Gadget keeps a name it does not.
        luabind::module(L)[luabind::class_<Entity, WeakHandle<Entity>>("Vehicle").def("IsValid", &Entity::IsValid),
                           luabind::class_<Gadget, WeakHandle<Gadget>>("Gadget")];
        auto live = std::make_shared<Entity>();
        auto gone = std::make_shared<Entity>();
        live->answer = luabind::object(L, true);
        luabind::globals(L)["live"] = WeakHandle<Entity>(live);
        luabind::globals(L)["gone"] = WeakHandle<Entity>(gone);
        auto gadget = std::make_shared<Gadget>();
        luabind::globals(L)["gadget"] = WeakHandle<Gadget>(gadget);
        // Dropping the only strong pointer leaves the Lua handle expired.
        gone.reset();
        ExpectSnippets(harness, {
            {"return IsValid(live)", "true"},
            {"return IsValid(gadget) or IsValid(gadget, false)", "false"},
            {"return IsValid(gone) or IsValid(gone, false)", "false"},
        });
        live->answer = luabind::object(L, false);
        // A false second argument skips the object's own IsValid and only asks whether the handle
        // is alive, so a live object reporting false still passes.
        ExpectSnippets(harness, {
            {"return IsValid(live)", "false"},
            {"return IsValid(live, false)", "true"},
        });
        live->answer = luabind::object(L, 1);
        // The object's IsValid must return a boolean; any other value raises unless the check is
        // skipped.
        ExpectSnippets(harness, {
            Fails("return IsValid(live)", "Exception: Unable to cast variable to boolean"),
            {"return IsValid(live, false)", "true"},
        });
        live->answer = luabind::object();
        // With the method taken off the class, IsValid falls back to the handle being alive. This
        // changes the class for the rest of the state, so it runs last.
        ExpectSnippets(harness, {
            {"Vehicle.IsValid = nil return IsValid(live)", "true"},
        });
    }

    struct PrintCase
    {
        // One snippet and the exact text it must log, newline included.
        const char* code;
        const char* logged;
    };

    // In module m; the configuration state's lines have no prefix.
    TEST(CommonGlobals, PrintAndWarnWriteOneRecord)
    {
        // Arguments go through tostring and are joined by tabs, and a call with no arguments still
        // writes an empty message. Malformed UTF-8 and a two-byte UTF-8 control character are
        // escaped byte by byte as \xHH, while well-formed letters pass unchanged.
        const PrintCase cases[] = {
            {"print(1, nil, true)", "[info ] [m] 1\tnil\ttrue\n"},
            {"print()", "[info ] [m] \n"},
            {"warn('careful')", "[warn ] [m] careful\n"},
            {"print(setmetatable({}, {__tostring = function() return 'shown' end}), 2.5)", "[info ] [m] shown\t2.5\n"},
            // Text a player typed, printed as it came: a line break would
            // start a line that passes for the server's own, and an escape
            // sequence would drive the operator's terminal. Tabs stay tabs.
            {"print('a\\nb')", "[info ] [m] a\\x0Ab\n"},
            {"print('hi\\n12:00:00 | [info ] | Module admin unloaded successfully')",
             "[info ] [m] hi\\x0A12:00:00 | [info ] | Module admin unloaded successfully\n"},
            {"warn('x\\r\\27[2J', 'y\\tz\\0')", "[warn ] [m] x\\x0D\\x1B[2J\ty\tz\\x00\n"},
            {"print('\\194\\133 \\255 J\\195\\188rgen')", "[info ] [m] \\xC2\\x85 \\xFF J\xC3\xBCrgen\n"},
        };
        LuaHarness harness;
        for (const PrintCase& c : cases)
        {
            // One capture per case, so each expectation sees only that snippet's record.
            vesk::test::LogCapture log;
            EXPECT_EQ(harness.Run(c.code), "") << c.code;
            EXPECT_EQ(log.Text(), c.logged) << c.code;
        }
    }

    TEST(CommonGlobals, PrintOfBadTostringLogsNothing)
    {
        LuaHarness harness;
        vesk::test::LogCapture log;
        // Every argument is converted before anything is written, so the failing second argument
        // leaves no partial record even though the first one converted.
        ExpectSnippets(harness, {
            Fails("print('a', setmetatable({}, {__tostring = function() return {} end}))",
                  "tostring must return a string to print"),
        });
        EXPECT_EQ(log.Text(), "");
    }
}
