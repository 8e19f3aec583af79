// Value class objects and entity handles in script messages, written from
// and read into a module state with the script API registered.
#include "scripting/ValueClassCodec.h"

#include "core/Server.h"
#include "lib/RpcClient.h"
#include "net/ExpectedBits.h"
#include "scripting/EntityHandles.h"
#include "scripting/Protected.h"
#include "support/LuaHarness.h"
#include "world/Checkpoint.h"
#include "world/CheckpointManager.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/StaticObject.h"
#include "world/StaticObjectManager.h"
#include "world/Vehicle.h"
#include "world/VehicleManager.h"
#include "world/World.h"
#include "world/WorldManager.h"

#include <gtest/gtest.h>

#include <lua.hpp>
#include <luabind/object.hpp>

#include <cstdio>
#include <memory>

namespace
{
    using vesk::World;
    using vesk::entities::StreamableObject;
    using vesk::test::BytesOf;
    using vesk::test::ExpectedBits;
    using vesk::test::LuaHarness;
    using vesk::test::ReadStream;
    using namespace vesk::lua;

    // Fixture for round trips: Write evaluates an expression and returns the bytes the codec makes
    // of it, and ReadAndRun decodes a message back into a script global so a snippet can inspect
    // it.
    class ValueClassCodecTest : public ::testing::Test
    {
    protected:
        std::vector<uint8_t> Write(const std::string& expression)
        {
            lua_State* L = harness.State();
            // Prefixing "return" makes luaL_dostring leave the expression's value at index -1; if
            // it fails, the error message on top is streamed into the failure output.
            EXPECT_EQ(luaL_dostring(L, ("return " + expression).c_str()), LUA_OK) << lua_tostring(L, -1);
            RakNet::BitStream stream;
            WriteLuaValue(L, -1, stream, 0, &ValueClassCodec());
            // Popping the evaluated value keeps the harness stack level, so the loop's repeated
            // Write calls do not pile values up.
            lua_pop(L, 1);
            return BytesOf(stream);
        }

        // Reads the message into the global v and runs the snippet.
        std::string ReadAndRun(RakNet::BitStream& message, const std::string& snippet)
        {
            lua_State* L = harness.State();
            // On success ReadLuaValue leaves the decoded value on top, and lua_setglobal pops it
            // into v, so the stack ends where it began.
            EXPECT_TRUE(ReadLuaValue(message, L, &ValueClassCodec()));
            lua_setglobal(L, "v");
            // Run returns the snippet's results as text; the expectations below show several
            // results joined by ", " and nil shown as "nil".
            return harness.Run(snippet);
        }

        LuaHarness harness;
    };

    TEST_F(ValueClassCodecTest, ValueClassesTravel)
    {
        // Each case pairs an expression with the exact bytes it must encode to, and a snippet run
        // on the read-back value with that snippet's printed result.
        struct Case
        {
            const char* value;
            ExpectedBits bits;
            const char* check;
            const char* result;
        };
        // Every value starts with a one-byte tag. For the colour, a=128, r=255, g=0 and b=0 pack
        // as 0x80FF0000. In the table case, tag 8 and a count of 1 come first, then the key as tag
        // 0 with 1, then tag 9 with a=4, r=1, g=2, b=3 packed as 0x04010203.
        const Case cases[] = {
            // a << 24 | r << 16 | g << 8 | b
            {"Color(255, 0, 0, 128)", ExpectedBits().U8(9).U32(0x80FF0000), "return v.r, v.g, v.a", "255, 0, 128"},
            {"Vector3(1, 2, 3)", ExpectedBits().U8(6).F32(1).F32(2).F32(3), "return v.x + v.y + v.z", "6"},
            {"Vector2(1, -2)", ExpectedBits().U8(5).F32(1).F32(-2), "return v.__type, v.y", "Vector2, -2"},
            {"SteamId('76561197960265731')", ExpectedBits().U8(12).U64(76561197960265731ull), "return v.id",
                "76561197960265731"},
            {"{Color(1, 2, 3, 4)}", ExpectedBits().U8(8).U32(1).U8(0).U32(1).U8(9).U32(0x04010203),
                "return v[1].b", "3"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.value);
            // The written bytes must match the layout exactly; the read below starts from the
            // expected bytes rather than from Write's output, so each direction is checked on its
            // own.
            EXPECT_EQ(Write(c.value), c.bits.Bytes());
            ReadStream message(c.bits);
            EXPECT_EQ(ReadAndRun(message.stream, c.check), c.result);
        }
        // No player has joined: a player id names nothing.
        ReadStream player(ExpectedBits().U8(3).U32(0));
        // Tag 3 is the player tag. Id 0 finds no player here, so the value reads as nil;
        // ReadLuaValue still has to report success, which ReadAndRun checks.
        EXPECT_EQ(ReadAndRun(player.stream, "return v"), "nil");
    }

    // An angle is built from yaw, pitch and roll but exposes x, y, z and w; this test checks that
    // a negative x survives a write and a read.
    TEST_F(ValueClassCodecTest, AngleWithNegativeXKeepsItsSign)
    {
        // Yaw, pitch and roll chosen so that x is negative.
        const std::string sent = harness.Run("a = Angle(0.4, -1.1, 0.3) return a.x, a.y, a.z, a.w");
        float expected[4];
        ASSERT_EQ(std::sscanf(sent.c_str(), "%f, %f, %f, %f", &expected[0], &expected[1], &expected[2], &expected[3]),
            4) << sent;
        // Without this guard, a change to the inputs could leave x positive and the test would no
        // longer cover the sign.
        ASSERT_LT(expected[0], 0.0f);
        lua_State* L = harness.State();
        lua_getglobal(L, "a");
        RakNet::BitStream stream;
        WriteLuaValue(L, -1, stream, 0, &ValueClassCodec());
        lua_pop(L, 1);
        // The stream is read from its start, so the bytes just written come back.
        const std::string read = ReadAndRun(stream, "return v.__type, v.x, v.y, v.z, v.w");
        float got[4];
        ASSERT_EQ(std::sscanf(read.c_str(), "Angle, %f, %f, %f, %f", &got[0], &got[1], &got[2], &got[3]), 4) << read;
        // The tolerance allows a small loss in each component instead of demanding exact floats; a
        // flipped sign would still fail by far more than that.
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(got[i], expected[i], 2.0f / 65535.0f) << i;
    }
}

namespace
{
    using namespace vesk::entities;

    // Handles of entities made in the harness's server, as the server hands
    // them to scripts.
    class EntityHandlesOnTheWire : public ValueClassCodecTest
    {
    protected:
        // The harness's server wraps a vesk::Server, whose managers create, look up and remove the
        // entities used here.
        vesk::Server& Game() { return harness.GetServer().GetServer(); }

        // Pushes the handle inside RunProtected with no arguments or results; lua_setglobal pops
        // it again. The later tests show that such a global does not keep its entity alive.
        void SetHandle(const char* name, const std::weak_ptr<StreamableObject>& entity)
        {
            RunProtected(harness.State(), 0, 0, [&](lua_State* L) {
                PushWeakEntity(L, entity);
                lua_setglobal(L, name);
            });
        }

        // Worlds get a separate overload because, as ReadTarget's casts show, they are not
        // StreamableObjects.
        void SetHandle(const char* name, const std::weak_ptr<World>& world)
        {
            RunProtected(harness.State(), 0, 0, [&](lua_State* L) {
                PushWeakWorld(L, world);
                lua_setglobal(L, name);
            });
        }

        // The client stays in clients so that the player stays connected. The player is found by
        // the guid the server gave that client, and lock() may yield null, which callers assert
        // against.
        std::shared_ptr<Player> JoinPlayer()
        {
            clients.push_back(harness.GetServer().Join("Alice", 76561197960287930ull));
            return Game().GetPlayerManager()->GetByGuid(harness.GetServer().GuidOf(*clients.back())).lock();
        }

        void DisconnectPlayers()
        {
            for (auto& client : clients)
                client->Disconnect();
            clients.clear();
            // Disconnecting only starts the leave; ticking until the count reaches zero makes sure
            // every player is gone before the test goes on.
            ASSERT_TRUE(harness.GetServer().TickUntil([&] { return Game().GetPlayerManager()->GetPlayerCount() == 0; }));
        }

        std::shared_ptr<Vehicle> CreateVehicle()
        {
            vesk::packets::VehicleCreateInfo info;
            info.modelId = 12;
            info.angle = Eigen::Quaternionf::Identity();
            // Create returns the shared owner. Once callers drop it, only the manager and any weak
            // script handles still refer to the vehicle.
            return Game().GetVehicleManager()->Create(info);
        }

        std::shared_ptr<StaticObject> CreateObject()
        {
            vesk::packets::StaticObjectCreateInfo info;
            info.model = "crate";
            return Game().GetStaticObjectManager()->Create(info);
        }

        // Removes the vehicle at once rather than at the next tick.
        void RemoveVehicle(uint32_t id)
        {
            Game().GetVehicleManager()->Remove(id);
            Game().GetVehicleManager()->Tick();
        }

        // The error text of writing the expression; the stack stays as it was.
        std::string WriteError(const std::string& expression)
        {
            lua_State* L = harness.State();
            EXPECT_EQ(luaL_dostring(L, ("return " + expression).c_str()), LUA_OK) << lua_tostring(L, -1);
            // The top is taken after the value is pushed, so the check below shows that
            // WriteLuaValue leaves no partial pushes behind, even when it throws.
            const int top = lua_gettop(L);
            RakNet::BitStream stream;
            // The sentinel separates a successful write from any thrown message.
            std::string error = "no error";
            try
            {
                WriteLuaValue(L, -1, stream, 0, &ValueClassCodec());
            }
            catch (const std::exception& e)
            {
                error = e.what();
            }
            EXPECT_EQ(lua_gettop(L), top);
            lua_pop(L, 1);
            return error;
        }

        // Reads the message into the global v and gives the object it names.
        const void* ReadTarget(RakNet::BitStream& message)
        {
            lua_State* L = harness.State();
            EXPECT_TRUE(ReadLuaValue(message, L, &ValueClassCodec()));
            // The value is duplicated: one copy goes to v for later snippets, and the other stays
            // on the stack for the casts.
            lua_pushvalue(L, -1);
            lua_setglobal(L, "v");
            const luabind::object value(luabind::from_stack(L, -1));
            const void* target = nullptr;
            // Entities are tried before worlds. Nil or any other value leaves target null, and
            // this pointer is what the cases compare against.
            if (auto entity = luabind::object_cast_nothrow<StreamableObject*>(value))
                target = *entity;
            else if (auto world = luabind::object_cast_nothrow<World*>(value))
                target = *world;
            lua_pop(L, 1);
            return target;
        }

        // Owns the connected test clients: JoinPlayer adds to it and DisconnectPlayers empties it.
        std::vector<std::unique_ptr<vesk::tools::RpcClient>> clients;
    };

    TEST_F(EntityHandlesOnTheWire, HandlesGoAsTheirPoolIdsAndComeBackAsTheSameObjects)
    {
        const auto player = JoinPlayer();
        ASSERT_TRUE(player);
        // The second of each kind, so that an id taken from another entity
        // shows.
        CreateVehicle();
        const auto vehicle = CreateVehicle();
        CreateObject();
        const auto object = CreateObject();
        const auto world = Game().GetWorldManager()->CreateWorld();
        const auto defaultWorld = Game().GetWorldManager()->GetDefaultWorld();
        SetHandle("p", player);
        SetHandle("veh", vehicle);
        SetHandle("o", object);
        SetHandle("w", world);
        SetHandle("w0", defaultWorld);

        struct Case
        {
            const char* global;
            const char* type;
            uint8_t tag;
            uint32_t id;
            const void* target;
        };
        // Player, vehicle, static object and world use tags 3, 4, 11 and 10, each followed by its
        // pool id. The default world has id 0.
        const Case cases[] = {
            {"p", "Player", 3, player->GetId(), static_cast<StreamableObject*>(player.get())},
            {"veh", "Vehicle", 4, vehicle->GetId(), static_cast<StreamableObject*>(vehicle.get())},
            {"o", "StaticObject", 11, object->GetId(), static_cast<StreamableObject*>(object.get())},
            {"w", "World", 10, world->GetId(), world.get()},
            {"w0", "World", 10, 0, defaultWorld.get()},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.global);
            const ExpectedBits bits = ExpectedBits().U8(c.tag).U32(c.id);
            EXPECT_EQ(Write(c.global), bits.Bytes());
            ReadStream message(bits);
            // Comparing pointers requires the read handle to name the very same object, not just
            // one with an equal id.
            EXPECT_EQ(ReadTarget(message.stream), c.target);
            EXPECT_EQ(harness.Run("return v.__type"), c.type);
        }

        lua_State* L = harness.State();
        // Handles nested at any depth in tables, mixed with plain numbers, must also make the
        // round trip.
        ASSERT_EQ(luaL_dostring(L, "return {p = p, veh = {veh}, o = o, w = w, n = 1}"), LUA_OK);
        RakNet::BitStream stream;
        WriteLuaValue(L, -1, stream, 0, &ValueClassCodec());
        lua_pop(L, 1);
        EXPECT_EQ(ReadAndRun(stream, "return v.p.__type, v.veh[1].__type, v.o.__type, v.w.__type, v.n"),
            "Player, Vehicle, StaticObject, World, 1");
    }

    TEST_F(EntityHandlesOnTheWire, HandlesWhoseObjectIsGoneAndUnsendableClassesAreRefused)
    {
        const auto checkpoints = Game().GetCheckpointManager();
        // Only the ids leave the block, so the entities' owners are dropped, and the managers and
        // the weak handles remain.
        uint32_t vehicle = 0, object = 0, world = 0, checkpoint = 0;
        {
            const auto player = JoinPlayer();
            ASSERT_TRUE(player);
            SetHandle("p", player);
            const auto v = CreateVehicle();
            vehicle = v->GetId();
            SetHandle("veh", v);
            const auto o = CreateObject();
            object = o->GetId();
            SetHandle("o", o);
            const auto w = Game().GetWorldManager()->CreateWorld();
            world = w->GetId();
            SetHandle("w", w);
            const auto c = checkpoints->Create(vesk::packets::CheckpointCreateInfo());
            checkpoint = c->GetId();
            SetHandle("c", c);
            // This second checkpoint is held alive by the manager alone; it shows that checkpoints
            // are refused even while they live.
            SetHandle("liveCheckpoint", checkpoints->Create(vesk::packets::CheckpointCreateInfo()));
        }
        // gone is a subscription that has already been cancelled, and live is still active. The
        // empty result confirms the snippet ran without error.
        ASSERT_EQ(harness.Run("gone = Events:Subscribe('x', print) Events:Unsubscribe(gone) "
                              "live = Events:Subscribe('y', print)"),
            "");
        // Every handle is sendable while its object lives, but a checkpoint.
        for (const char* global : {"p", "veh", "o", "w"})
            EXPECT_EQ(WriteError(global), "no error") << global;

        DisconnectPlayers();
        RemoveVehicle(vehicle);
        Game().GetStaticObjectManager()->Remove(object);
        Game().GetWorldManager()->Remove(world);
        checkpoints->Remove(checkpoint);

        const std::string gone = "Attempted to marshal null userdata - check object existence!";
        const std::string unsupported = "Failed to marshal userdata (Tried to marshal unsupported type)";
        struct Case
        {
            const char* expression;
            const std::string& error;
        };
        // A dead handle fails as null even for a checkpoint, so the existence check comes before
        // the type check. A dead vehicle two tables deep fails the whole write, and live
        // checkpoints and subscriptions get the unsupported-type error instead.
        const Case cases[] = {
            {"p", gone},
            {"veh", gone},
            {"o", gone},
            {"w", gone},
            {"c", gone},
            {"gone", gone},
            {"{1, {x = veh}}", gone},
            {"liveCheckpoint", unsupported},
            {"live", unsupported},
        };
        for (const Case& c : cases)
            EXPECT_EQ(WriteError(c.expression), c.error) << c.expression;
    }

    TEST_F(EntityHandlesOnTheWire, IdsThatNameNothingReadAsNil)
    {
        // Sent while they lived, arriving after they were removed.
        {
            // The shared player goes out of scope at once; the player stays only through the
            // client's connection until DisconnectPlayers.
            SetHandle("p", JoinPlayer());
            const auto vehicle = CreateVehicle();
            SetHandle("veh", vehicle);
            const auto object = CreateObject();
            SetHandle("o", object);
            const auto world = Game().GetWorldManager()->CreateWorld();
            SetHandle("w", world);
            lua_State* L = harness.State();
            ASSERT_EQ(luaL_dostring(L, "return {p = p, veh = veh, o = o, w = w, n = 1}"), LUA_OK);
            RakNet::BitStream stream;
            WriteLuaValue(L, -1, stream, 0, &ValueClassCodec());
            lua_pop(L, 1);

            DisconnectPlayers();
            RemoveVehicle(vehicle->GetId());
            Game().GetStaticObjectManager()->Remove(object->GetId());
            Game().GetWorldManager()->Remove(world->GetId());
            // Handles whose objects were removed after sending read as nil, while the number
            // beside them still reads, so one missing entity does not spoil the table.
            EXPECT_EQ(ReadAndRun(stream, "return v.p, v.veh, v.o, v.w, v.n"), "nil, nil, nil, nil, 1");
        }

        // Ids never issued, of every kind; the reading goes on after them.
        for (const uint8_t tag : {3, 4, 10, 11})
        {
            SCOPED_TRACE(int(tag));
            // A table of two: under key 1 the tag carries an id that was never issued, and under
            // key 2 tag 1 holds one true bit. Reading "true" shows the unknown id's four bytes
            // were consumed and decoding carried on.
            ReadStream message(ExpectedBits().U8(8).U32(2).U8(0).U32(1).U8(tag).U32(0xFFFFFFFE).U8(0).U32(2).U8(1).Bit(true));
            EXPECT_EQ(ReadAndRun(message.stream, "return v[1], v[2]"), "nil, true");
        }

        // The default world exists, but a state of no module has no server
        // to find it in.
        std::unique_ptr<lua_State, decltype(&lua_close)> plain(luaL_newstate(), &lua_close);
        ReadStream message(ExpectedBits().U8(10).U32(0));
        // Even with no server to look in, the read succeeds and yields nil.
        EXPECT_TRUE(ReadLuaValue(message.stream, plain.get(), &ValueClassCodec()));
        EXPECT_TRUE(lua_isnil(plain.get(), -1));
    }
}
