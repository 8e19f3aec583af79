// Value class objects in script messages, written from and read into a
// module state with the script API registered.
#include "scripting/ValueClassCodec.h"

#include "net/ExpectedBits.h"
#include "support/LuaHarness.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstdio>

namespace
{
    using vesk::test::BytesOf;
    using vesk::test::ExpectedBits;
    using vesk::test::LuaHarness;
    using vesk::test::ReadStream;
    using namespace vesk::lua;

    class ValueClassCodecTest : public ::testing::Test
    {
    protected:
        std::vector<uint8_t> Write(const std::string& expression)
        {
            lua_State* L = harness.State();
            EXPECT_EQ(luaL_dostring(L, ("return " + expression).c_str()), LUA_OK) << lua_tostring(L, -1);
            RakNet::BitStream stream;
            WriteLuaValue(L, -1, stream, 0, &ValueClassCodec());
            lua_pop(L, 1);
            return BytesOf(stream);
        }

        // Reads the message into the global v and runs the snippet.
        std::string ReadAndRun(RakNet::BitStream& message, const std::string& snippet)
        {
            lua_State* L = harness.State();
            EXPECT_TRUE(ReadLuaValue(message, L, &ValueClassCodec()));
            lua_setglobal(L, "v");
            return harness.Run(snippet);
        }

        LuaHarness harness;
    };

    TEST_F(ValueClassCodecTest, ValueClassesTravel)
    {
        struct Case
        {
            const char* value;
            ExpectedBits bits;
            const char* check;
            const char* result;
        };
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
            EXPECT_EQ(Write(c.value), c.bits.Bytes());
            ReadStream message(c.bits);
            EXPECT_EQ(ReadAndRun(message.stream, c.check), c.result);
        }
        // Entity ids name nothing while the state has no entity classes.
        ReadStream player(ExpectedBits().U8(3).U32(0));
        EXPECT_EQ(ReadAndRun(player.stream, "return v"), "nil");
    }

    TEST_F(ValueClassCodecTest, AngleWithNegativeXKeepsItsSign)
    {
        // Yaw, pitch and roll chosen so that x is negative.
        const std::string sent = harness.Run("a = Angle(0.4, -1.1, 0.3) return a.x, a.y, a.z, a.w");
        float expected[4];
        ASSERT_EQ(std::sscanf(sent.c_str(), "%f, %f, %f, %f", &expected[0], &expected[1], &expected[2], &expected[3]),
            4) << sent;
        ASSERT_LT(expected[0], 0.0f);
        lua_State* L = harness.State();
        lua_getglobal(L, "a");
        RakNet::BitStream stream;
        WriteLuaValue(L, -1, stream, 0, &ValueClassCodec());
        lua_pop(L, 1);
        const std::string read = ReadAndRun(stream, "return v.__type, v.x, v.y, v.z, v.w");
        float got[4];
        ASSERT_EQ(std::sscanf(read.c_str(), "Angle, %f, %f, %f, %f", &got[0], &got[1], &got[2], &got[3]), 4) << read;
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(got[i], expected[i], 2.0f / 65535.0f) << i;
    }
}
