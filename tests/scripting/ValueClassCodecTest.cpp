// Value class objects in script messages, between states that register the
// classes.
#include "scripting/ValueClassCodec.h"

#include "net/ExpectedBits.h"
#include "shared/EulerRotation.h"

#include <gtest/gtest.h>

#include <lua.hpp>
#include <luabind/luabind.hpp>

namespace
{
    using vesk::Colour;
    using vesk::EulerRotation;
    using vesk::SteamID;
    using vesk::Vector2;
    using vesk::Vector3;
    using vesk::test::BytesOf;
    using vesk::test::ExpectedBits;
    using vesk::test::ReadStream;
    using namespace vesk::lua;

    float X3(const Vector3& v) { return v.x(); }
    float Y3(const Vector3& v) { return v.y(); }
    float Z3(const Vector3& v) { return v.z(); }
    int Red(const Colour& c) { return c.r; }
    int Alpha(const Colour& c) { return c.a; }
    std::string SteamText(const SteamID& id) { return id.GetIdString(); }

    // A state with just enough of each class to make and inspect values.
    struct ClassState
    {
        ClassState()
        {
            luaL_openlibs(L);
            luabind::open(L);
            luabind::module(L)[
                luabind::class_<Vector3>("Vector3")
                    .def(luabind::constructor<float, float, float>())
                    .property("x", &X3).property("y", &Y3).property("z", &Z3),
                luabind::class_<Vector2>("Vector2").def(luabind::constructor<float, float>()),
                luabind::class_<EulerRotation>("Angle")
                    .def(luabind::constructor<float, float, float>())
                    .def_readonly("x", &EulerRotation::x).def_readonly("y", &EulerRotation::y)
                    .def_readonly("z", &EulerRotation::z).def_readonly("w", &EulerRotation::w),
                luabind::class_<Colour>("Color")
                    .def(luabind::constructor<uint8_t, uint8_t, uint8_t, uint8_t>())
                    .property("r", &Red).property("a", &Alpha),
                luabind::class_<SteamID>("SteamId").def(luabind::constructor<const std::string&>()).property("id", &SteamText)
            ];
        }
        ~ClassState() { lua_close(L); }

        std::vector<uint8_t> Write(const std::string& expression)
        {
            EXPECT_EQ(luaL_dostring(L, ("return " + expression).c_str()), LUA_OK) << lua_tostring(L, -1);
            RakNet::BitStream stream;
            WriteLuaValue(L, -1, stream, 0, &ValueClassCodec());
            lua_pop(L, 1);
            return BytesOf(stream);
        }

        // Reads the message into the global v and evaluates the expression.
        std::string ReadAndEvaluate(RakNet::BitStream& message, const std::string& expression)
        {
            EXPECT_TRUE(ReadLuaValue(message, L, &ValueClassCodec()));
            lua_setglobal(L, "v");
            EXPECT_EQ(luaL_dostring(L, ("return tostring(" + expression + ")").c_str()), LUA_OK)
                << lua_tostring(L, -1);
            std::string result = lua_tostring(L, -1);
            lua_pop(L, 1);
            return result;
        }

        lua_State* L = luaL_newstate();
    };

    TEST(ValueClassCodec, ValueClassesCrossBetweenStates)
    {
        ClassState sender;
        ClassState receiver;
        struct Case
        {
            const char* value;
            ExpectedBits bits;
            const char* check;
            const char* result;
        };
        const Case cases[] = {
            {"Color(255, 0, 0, 128)", ExpectedBits().U8(9).U32(0x80FF0000), "v.r .. ' ' .. v.a", "255 128"},
            {"Vector3(1, 2, 3)", ExpectedBits().U8(6).F32(1).F32(2).F32(3), "v.x + v.y + v.z", "6"},
            {"SteamId('76561197960265731')", ExpectedBits().U8(12).U64(76561197960265731ull), "v.id",
                "76561197960265731"},
            {"{Vector2(1, 2)}", ExpectedBits().U8(8).U32(1).U8(0).U32(1).U8(5).F32(1).F32(2), "type(v[1])",
                "userdata"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.value);
            const auto bytes = sender.Write(c.value);
            EXPECT_EQ(bytes, c.bits.Bytes());
            ReadStream message(c.bits);
            EXPECT_EQ(receiver.ReadAndEvaluate(message.stream, c.check), c.result);
        }
        // Entity ids name nothing in a state without entity classes.
        ReadStream player(ExpectedBits().U8(3).U32(0));
        EXPECT_EQ(receiver.ReadAndEvaluate(player.stream, "v"), "nil");
    }

    TEST(ValueClassCodec, AngleWithNegativeXKeepsItsSign)
    {
        ClassState sender;
        ClassState receiver;
        // Yaw, pitch and roll chosen so that x is negative.
        ASSERT_EQ(luaL_dostring(sender.L, "a = Angle(0.4, -1.1, 0.3) return a.x, a.y, a.z, a.w"), LUA_OK);
        const float sent[4] = {float(lua_tonumber(sender.L, -4)), float(lua_tonumber(sender.L, -3)),
            float(lua_tonumber(sender.L, -2)), float(lua_tonumber(sender.L, -1))};
        ASSERT_LT(sent[0], 0.0f);
        lua_getglobal(sender.L, "a");
        RakNet::BitStream stream;
        WriteLuaValue(sender.L, -1, stream, 0, &ValueClassCodec());
        const char* parts[4] = {"v.x", "v.y", "v.z", "v.w"};
        const std::string read = receiver.ReadAndEvaluate(stream, "v.x .. ' ' .. v.y .. ' ' .. v.z .. ' ' .. v.w");
        float got[4];
        ASSERT_EQ(std::sscanf(read.c_str(), "%f %f %f %f", &got[0], &got[1], &got[2], &got[3]), 4) << read;
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(got[i], sent[i], 2.0f / 65535.0f) << parts[i];
    }
}
