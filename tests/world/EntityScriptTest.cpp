/*
 * Drives the Lua bindings for checkpoints, vehicles, static objects and worlds through a script
 * harness, comparing each chunk's output to an expected string. Results come back as
 * comma-separated values, and failures as "error: " followed by the message. The same helper
 * therefore checks defaults, creation from tables, rejected input and removal. Several tests end
 * by counting the server's entities to show that a rejected call created nothing. A few steps
 * leave Lua to tick the vehicle manager or to read the managers directly.
 */
#include "world/ScriptFixture.h"

#include "core/Server.h"
#include "world/StaticObjectManager.h"
#include "world/VehicleManager.h"
#include "world/WorldManager.h"

#include <gtest/gtest.h>

namespace
{
    using vesk::test::ExpectLua;

    // The message a method call gives on a handle whose entity has been removed.
    const std::string removed = "error: Runtime Error: Non-existent object used in statement. Was it removed?";

    // The expected message when a value cannot be converted to the named type, e.g.
    // CastError("Vector3") when a position is missing.
    std::string CastError(const std::string& type)
    {
        return "error: Exception: Unable to cast variable to " + type +
               "; are you sure all variables exist and that they are of the right type?";
    }

    class EntityScript : public ::testing::Test, protected vesk::test::ScriptFixture
    {
    };

    TEST_F(EntityScript, CheckpointCreatedAtAPosition)
    {
        // Creating from a position gives id 0, type 17, empty text, a zero activation box, the
        // default world and a stream distance of 250000 (500 squared). SetType(300) keeps 300, and
        // GetById returns nil for an unused id.
        ExpectLua(harness, {
            {"c = Checkpoint.Create(Vector3(1, 2, 3)) return c.__type, c:GetId(), c:GetType(), c:GetText() == ''",
             "Checkpoint, 0, 17, true"},
            {"return tostring(c:GetPosition()), tostring(c:GetActivationBox())",
             "1.000000, 2.000000, 3.000000, 0.000000, 0.000000, 0.000000"},
            {"return c:GetDespawnOnEnter(), c:GetCreateTrigger(), c:GetCreateCheckpoint(), c:GetCreateIndicator()",
             "false, true, true, true"},
            {"return c:GetEnabled(), c:GetWorld() == DefaultWorld, c:GetStreamDistance()", "true, true, 250000"},
            {"c:SetType(300) c:SetText('t') return c:GetType(), c:GetText()", "300, t"},
            {"return Checkpoint.GetById(0) == c, Checkpoint.GetById(1)", "true, nil"},
        });
    }

    TEST_F(EntityScript, CheckpointCreatedFromATable)
    {
        // From a table, a type of 300 reads back as 44, the remainder of 300 after 256, unlike
        // SetType. Unknown string keys such as other are ignored, and world places the checkpoint
        // straight into that world.
        ExpectLua(harness, {
            {"return Checkpoint.Create{position = Vector3(), type = 300}:GetType()", "44"},
            {"local c = Checkpoint.Create{position = Vector3(), text = 'x', despawn_on_enter = true, "
             "create_trigger = false, activation_box = Vector3(1, 1, 1), enabled = false, other = 5} "
             "return c:GetText(), c:GetDespawnOnEnter(), c:GetCreateTrigger(), c:GetEnabled(), "
             "tostring(c:GetActivationBox())",
             "x, true, false, false, 1.000000, 1.000000, 1.000000"},
            {"w = World.Create() return Checkpoint.Create{position = Vector3(), world = w}:GetWorld() == w", "true"},
        });
    }

    // Every value is checked before anything is made.
    TEST_F(EntityScript, CheckpointTablesThatCreateNothing)
    {
        // Position is required and must be a Vector3. Keys must be strings, so [1] fails as a
        // string cast. Type must be a number and text a string, and a non-table argument fails as
        // a table cast.
        ExpectLua(harness, {
            {"Checkpoint.Create{}", CastError("Vector3")},
            {"Checkpoint.Create{position = 5}", CastError("Vector3")},
            {"Checkpoint.Create{position = Vector3(), [1] = 5}", CastError("string")},
            {"Checkpoint.Create{position = Vector3(), type = 'x'}", CastError("number")},
            {"Checkpoint.Create{position = Vector3(), text = {}}", CastError("string")},
            {"Checkpoint.Create(5)", CastError("table")},
            {Count("Server:GetCheckpoints()"), "0"},
        });
    }

    TEST_F(EntityScript, RemovedCheckpoints)
    {
        // After Remove, GetById(0) is nil, IsValid is false, and any method call on c raises the
        // removed message.
        ExpectLua(harness, {
            {"c = Checkpoint.Create(Vector3()) c:Remove() return Checkpoint.GetById(0)", "nil"},
            {"return c:GetType()", removed},
            {"return IsValid(c)", "false"},
            // The freed id comes back for the next one; the old handle stays dead.
            {"return Checkpoint.Create(Vector3()):GetId()", "0"},
            {"return c:GetText()", removed},
        });
    }

    TEST_F(EntityScript, VehicleModelIds)
    {
        const std::string invalid = "error: Runtime Error: Tried to create vehicle with invalid model id!";
        // Model ids 0 and 92 are refused by both positional and table creation, while 1 and 91 are
        // accepted. The name and mass lookups answer NULL and 0 for ids 0, 200 and 255 rather than
        // raising an error. tostring of a vehicle gives its name.
        ExpectLua(harness, {
            {"Vehicle.Create(0, Vector3(), Angle())", invalid},
            {"Vehicle.Create(92, Vector3(), Angle())", invalid},
            {"Vehicle.Create{model_id = 92, position = Vector3(), angle = Angle()}", invalid},
            {Count("Server:GetVehicles()"), "0"},
            {"return Vehicle.Create(1, Vector3(), Angle()):GetModelId(), Vehicle.Create(91, Vector3(), Angle()):GetModelId()",
             "1, 91"},
            {"return Vehicle.GetNameByModelId(0), Vehicle.GetMassByModelId(0)", "NULL, 0"},
            {"return Vehicle.GetNameByModelId(200), Vehicle.GetMassByModelId(255)", "NULL, 0"},
            {"local v = Vehicle.Create(5, Vector3(), Angle()) "
             "return tostring(v) == v:GetName(), v:GetName() == Vehicle.GetNameByModelId(5), "
             "v:GetMass() == Vehicle.GetMassByModelId(5), v.__type",
             "true, true, true, Vehicle"},
        });
    }

    TEST_F(EntityScript, VehicleRespawnTimes)
    {
        // Nil and negative values read back as 4294967295, the largest uint32. 2.9 truncates to 2
        // and NaN becomes 0. A string is refused with an error and leaves the stored value
        // unchanged, which is still the 0 from the NaN step.
        ExpectLua(harness, {
            {"v = Vehicle.Create(1, Vector3(), Angle()) v:SetDeathRespawnTime(nil) return v:GetDeathRespawnTime()",
             "4294967295"},
            {"v:SetDeathRespawnTime(2.9) return v:GetDeathRespawnTime()", "2"},
            {"v:SetDeathRespawnTime(-1) return v:GetDeathRespawnTime()", "4294967295"},
            {"v:SetDeathRespawnTime(0/0) return v:GetDeathRespawnTime()", "0"},
            {"v:SetDeathRespawnTime('10')", "error: Runtime Error: Invalid value for SetDeathRespawnTime!"},
            {"return v:GetDeathRespawnTime()", "0"},
            {"v:SetUnoccupiedRespawnTime(45) return v:GetUnoccupiedRespawnTime()", "45"},
            {"v:SetUnoccupiedRespawnTime({})", "error: Runtime Error: Invalid value for SetUnoccupiedRespawnTime!"},
        });
    }

    TEST_F(EntityScript, VehicleCreatedFromATable)
    {
        // Table fields map to getters: tone1 becomes the first color returned by GetColors, decal
        // defaults to an empty string, and a new vehicle has no occupants and no driver. A wrong
        // type for health, or a missing model_id, fails as a number cast. NaN in mass or in a
        // vector field is refused, so only the first vehicle exists at the end.
        ExpectLua(harness, {
            {"v = Vehicle.Create{model_id = 3, position = Vector3(1, 2, 3), angle = Angle(), health = 0.5, "
             "mass = 10, template = 't', invulnerable = true, enabled = false, tone1 = Color(1, 2, 3), "
             "linear_velocity = Vector3(1, 0, 0)} "
             "return v:GetHealth(), v:GetMass(), v:GetTemplate(), v:GetDecal() == '', v:GetInvulnerable(), "
             "v:GetEnabled(), tostring(v:GetPosition())",
             "0.5, 10, t, true, true, false, 1.000000, 2.000000, 3.000000"},
            {"local a, b = v:GetColors() return a.r, a.g, a.b, b.__type", "1, 2, 3, Color"},
            {"return tostring(v:GetLinearVelocity())", "1.000000, 0.000000, 0.000000"},
            {"return #v:GetOccupants(), v:GetDriver()", "0, nil"},
            {"Vehicle.Create{model_id = 3, position = Vector3(), angle = Angle(), health = 'x'}", CastError("number")},
            {"Vehicle.Create{model_id = 3, position = Vector3(), angle = Angle(), mass = 0/0}",
             "error: Runtime Error: Value cannot be, or contain, NaNs!"},
            {"Vehicle.Create{model_id = 3, position = Vector3(), angle = Angle(), linear_velocity = Vector3(0/0, 0, 0)}",
             "error: Runtime Error: Value cannot be, or contain, NaNs!"},
            {"Vehicle.Create{position = Vector3(), angle = Angle()}", CastError("number")},
            {Count("Server:GetVehicles()"), "1"},
        });
    }

    // A removed vehicle stays in its pool until the manager's next tick.
    TEST_F(EntityScript, RemovedVehiclesAreListedUntilTheNextTick)
    {
        ExpectLua(harness, {
            {"v = Vehicle.Create(1, Vector3(), Angle()) v:Remove() return Vehicle.GetById(0) == v", "true"},
            {Count("Server:GetVehicles()"), "1"},
        });
        // The tick runs from C++, outside Lua. After it the id no longer resolves, and v raises
        // the removed message.
        harness.GetServer().GetServer().GetVehicleManager()->Tick();
        ExpectLua(harness, {
            {"return Vehicle.GetById(0)", "nil"},
            {Count("Server:GetVehicles()"), "0"},
            {"return v:GetHealth()", removed},
        });
    }

    TEST_F(EntityScript, StaticObjects)
    {
        // A NaN position is refused and the old position is kept. The table form sets collision
        // and enabled. Since the first object took id 0, this one is 1, and no object exists at 2.
        ExpectLua(harness, {
            {"o = StaticObject.Create(Vector3(1, 2, 3), Angle(), 'model') "
             "return o.__type, o:GetModel(), o:GetCollision() == '', o:GetWorld() == DefaultWorld",
             "StaticObject, model, true, true"},
            {"o:SetPosition(Vector3(0/0, 0, 0))", "error: Runtime Error: Value cannot be, or contain, NaNs!"},
            {"return tostring(o:GetPosition())", "1.000000, 2.000000, 3.000000"},
            {"local c = StaticObject.Create{position = Vector3(), angle = Angle(), model = 'm', collision = 'c', "
             "fixed = false, enabled = false} "
             "return c:GetCollision(), c:GetEnabled()",
             "c, false"},
            {"return StaticObject.GetById(1):GetModel(), StaticObject.GetById(2)", "m, nil"},
        });
        // Fixed is read through the C++ manager, using id 1 from the object created from a table.
        auto object = harness.GetServer().GetServer().GetStaticObjectManager()->GetById(1).lock();
        ASSERT_TRUE(object);
        EXPECT_FALSE(object->GetFixed());
    }

    TEST_F(EntityScript, StaticObjectTablesThatCreateNothing)
    {
        const std::string noCollision =
            "error: Runtime Error: Cannot create static object with no collision and fixed set to false";
        // With fixed set to false, collision must be non-empty: a missing collision and an empty
        // one give the same refusal. Model must be a string, angle is required, fixed must be a
        // boolean, and a non-string key fails as a string cast.
        ExpectLua(harness, {
            {"StaticObject.Create{position = Vector3(), angle = Angle(), model = 'm', fixed = false}", noCollision},
            {"StaticObject.Create{position = Vector3(), angle = Angle(), model = 'm', fixed = false, collision = ''}",
             noCollision},
            {"StaticObject.Create{position = Vector3(), angle = Angle()}", CastError("string")},
            {"StaticObject.Create{position = Vector3(), model = 'm'}", CastError("Angle")},
            {"StaticObject.Create{position = Vector3(), angle = Angle(), model = 'm', fixed = 1}", CastError("boolean")},
            {"StaticObject.Create{position = Vector3(), angle = Angle(), model = 'm', [true] = 1}", CastError("string")},
            {Count("Server:GetStaticObjects()"), "0"},
        });
    }

    TEST_F(EntityScript, StreamableObjectMembers)
    {
        // SetStreamDistance(100) reads back as 10000, kept squared, and the origin's cell id is
        // (32, 32). Moving to an expired world raises an error and leaves the world unchanged.
        // Creating with an expired world makes nothing, so only c is counted.
        ExpectLua(harness, {
            {"c = Checkpoint.Create(Vector3()) c:SetStreamDistance(100) return c:GetStreamDistance()", "10000"},
            {"local id = c:GetCellId() return id.x, id.y, id.__type", "32, 32, CellID"},
            {"c:SetEnabled(false) return c:GetEnabled()", "false"},
            {"w = World.Create() c:SetWorld(w) return c:GetWorld() == w", "true"},
            {"c:SetWorld(DefaultWorld) w:Remove() c:SetWorld(w)",
             "error: Runtime Error: StreamableObject::SetWorld received expired world!"},
            {"return c:GetWorld() == DefaultWorld", "true"},
            {"Checkpoint.Create{position = Vector3(), world = w}",
             "error: Runtime Error: StreamableObject::SetWorld received expired world!"},
            {Count("Server:GetCheckpoints()"), "1"},
        });
    }

    // The scope functions reach the server through the state's global Server.
    TEST_F(EntityScript, ScopeFunctionsNeedTheGlobalServer)
    {
        // With Server set to nil, Create reports the removed message; with a string, it fails as a
        // Server cast. The message pcall returns lacks the seven-character "error: " prefix, hence
        // substr(7). Server is restored in the same chunk so later steps still work.
        ExpectLua(harness, {
            {"local s = Server Server = nil local ok, e = pcall(Checkpoint.Create, Vector3()) Server = s return e",
             "Runtime Error: Non-existent object used in statement. Was it removed?"},
            {"local s = Server Server = 'x' local ok, e = pcall(Vehicle.GetById, 0) Server = s return e",
             CastError("Server").substr(7)},
            {Count("Server:GetCheckpoints()"), "0"},
        });
    }

    TEST_F(EntityScript, CollisionGroups)
    {
        // The groups read as the numbers 1 and 16, and the table carries its own type name.
        ExpectLua(harness, {
            {"return CollisionGroup.Player, CollisionGroup.Vehicle, CollisionGroup.__type", "1, 16, CollisionGroup"},
        });
    }

    TEST_F(EntityScript, Worlds)
    {
        // GetCheckpoints()() calls the returned iterator once for the first entry, and the empty
        // player list yields nil. After w:Remove, the old handle is dead and its id 1 goes to the
        // next World.Create. Create takes no arguments.
        ExpectLua(harness, {
            {"return DefaultWorld.__type, DefaultWorld:GetId()", "World, 0"},
            {"w = World.Create() w:SetTime(5) w:SetTimeStep(2) w:SetWeatherSeverity(1) "
             "return w:GetId(), w:GetTime(), w:GetTimeStep(), w:GetWeatherSeverity(), w == DefaultWorld",
             "1, 5, 2, 1, false"},
            {"c = Checkpoint.Create{position = Vector3(), world = w} v = Vehicle.Create(1, Vector3(), Angle()) "
             "v:SetWorld(w) o = StaticObject.Create(Vector3(), Angle(), 'm') o:SetWorld(w) "
             "return w:GetCheckpoints()() == c, w:GetVehicles()() == v, w:GetStaticObjects()() == o, w:GetPlayers()()",
             "true, true, true, nil"},
            // Removing a world removes what is in it.
            {"w:Remove() return IsValid(c), IsValid(o)", "false, false"},
            {"return w:GetId()", removed},
            {"return World.Create():GetId()", "1"},
            {"World.Create(1)", "error: No matching overload found, candidates:\n    World Create()"},
        });
    }

    // A world belongs to the module that made it.
    TEST_F(EntityScript, WorldsGoWithTheirModule)
    {
        // Ids 1 and 2 are made, 2 is removed and handed out again, so the chunk returns 2.
        EXPECT_EQ(harness.Run("World.Create() World.Create():Remove() return World.Create():GetId()"), "2");
        auto& worlds = *harness.GetServer().GetServer().GetWorldManager();
        // The default world plus the two worlds left by the chunk make 3.
        EXPECT_EQ(worlds.GetWorlds().size(), 3u);
        harness.Rebuild();
        // Rebuild leaves only one of the three worlds.
        EXPECT_EQ(worlds.GetWorlds().size(), 1u);
    }
}
