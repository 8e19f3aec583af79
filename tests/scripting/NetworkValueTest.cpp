// Script values on the wire: the writer's bits, its refusals, and a reader
// that takes hostile messages apart without reading or allocating beyond them.
#include "scripting/NetworkValue.h"

#include "net/ExpectedBits.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <cstring>
#include <memory>
#include <string>

namespace
{
    using vesk::Colour;
    using vesk::SteamID;
    using vesk::test::BytesOf;
    using vesk::test::ExpectedBits;
    using vesk::test::ReadStream;
    using namespace vesk::lua;

    // Copies the double's IEEE 754 bits into an integer through memcpy rather than a pointer cast,
    // so tests can spell a number's 64-bit payload; for example, 1.5 gives 0x3FF8000000000000.
    uint64_t DoubleBits(double value)
    {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        return bits;
    }

    // A plain state with a deep comparison and a description of values.
    class NetworkValueTest : public ::testing::Test
    {
    protected:
        // L already holds a fresh state here, because the member initializer runs before this
        // body. The standard libraries are opened first so the helper scripts can use
        // string.format, table.sort and pairs.
        NetworkValueTest()
        {
            luaL_openlibs(L);
            // describe sorts keys by type name and then by value, so its output never depends on
            // table iteration order; number keys print before string keys, as in
            // {[1]="a",[2]="c",["1"]="b"}. nest(n) wraps n - 1 times, so nest(1) is {} and nest(3)
            // is {{{}}}.
            Run(R"(
                function describe(v, depth)
                    depth = depth or 0
                    if type(v) ~= "table" then
                        return type(v) == "string" and string.format("%q", v) or tostring(v)
                    end
                    local keys = {}
                    for k in pairs(v) do keys[#keys + 1] = k end
                    table.sort(keys, function(a, b)
                        if type(a) ~= type(b) then return type(a) < type(b) end
                        return a < b
                    end)
                    local parts = {}
                    for _, k in ipairs(keys) do
                        local key = type(k) == "string" and string.format("%q", k) or tostring(k)
                        parts[#parts + 1] = "[" .. key .. "]=" .. describe(v[k], depth + 1)
                    end
                    return "{" .. table.concat(parts, ",") .. "}"
                end
                function nest(n) local t = {} for i = 2, n do t = {t} end return t end
            )");
        }

        ~NetworkValueTest() override { lua_close(L); }

        void Run(const std::string& code)
        {
            // A failed ASSERT returns only from this helper. The Lua error message on top of the
            // stack is printed with it.
            ASSERT_EQ(luaL_dostring(L, code.c_str()), LUA_OK) << lua_tostring(L, -1);
        }

        // Leaves the value of the expression on the stack.
        void Push(const std::string& expression)
        {
            // Prefixing "return" turns the expression into a chunk. Asking pcall for exactly one
            // result leaves a single value on the stack.
            ASSERT_EQ(luaL_loadstring(L, ("return " + expression).c_str()), LUA_OK) << lua_tostring(L, -1);
            ASSERT_EQ(lua_pcall(L, 0, 1, 0), LUA_OK) << lua_tostring(L, -1);
        }

        // The text of the value on top, popped.
        std::string Describe()
        {
            lua_getglobal(L, "describe");
            // Moves describe below the value, so the stack reads function and then argument, as
            // lua_pcall needs.
            lua_insert(L, -2);
            EXPECT_EQ(lua_pcall(L, 1, 1, 0), LUA_OK);
            // The text is copied into a std::string before the pop, since the pointer from
            // lua_tostring is only good while the value stays on the stack.
            std::string text = lua_tostring(L, -1);
            lua_pop(L, 1);
            return text;
        }

        std::vector<uint8_t> Written(const std::string& expression, const ScriptObjectCodec* objects = nullptr)
        {
            Push(expression);
            RakNet::BitStream stream;
            // Writes the value on top of the stack, passing 0 and the optional codec; the value is
            // popped afterwards, so each call leaves the stack as it found it.
            WriteLuaValue(L, -1, stream, 0, objects);
            lua_pop(L, 1);
            return BytesOf(stream);
        }

        // The error text of writing the expression; the stack stays as it was.
        std::string WriteError(const std::string& expression, const ScriptObjectCodec* objects = nullptr)
        {
            Push(expression);
            // The top is taken after the push, so the check below catches any slot WriteLuaValue
            // leaves behind or takes away, even when it throws.
            const int top = lua_gettop(L);
            RakNet::BitStream stream;
            std::string error = "no error";
            try
            {
                WriteLuaValue(L, -1, stream, 0, objects);
            }
            catch (const std::exception& e)
            {
                error = e.what();
            }
            EXPECT_EQ(lua_gettop(L), top);
            lua_pop(L, 1);
            return error;
        }

        std::string Read(const ExpectedBits& bits, const ScriptObjectCodec* objects = nullptr)
        {
            ReadStream message(bits);
            // ReadLuaValue must report success even for the malformed messages below, so every
            // case leaves exactly one value, often nil, for Describe to pop.
            EXPECT_TRUE(ReadLuaValue(message.stream, L, objects));
            return Describe();
        }

        std::string RoundTrip(const std::string& expression)
        {
            Push(expression);
            RakNet::BitStream stream;
            // Uses the default arguments and then reads from the same stream, whose read position
            // still sits at its start.
            WriteLuaValue(L, -1, stream);
            lua_pop(L, 1);
            EXPECT_TRUE(ReadLuaValue(stream, L));
            return Describe();
        }

        lua_State* L = luaL_newstate();
    };

    TEST_F(NetworkValueTest, WriterSpellsEveryPlainKind)
    {
        struct Case
        {
            const char* expression;
            ExpectedBits bits;
        };
        // The key 2.5 is sent as 2 and -2^31 as 0x80000000, the lowest 32-bit integer. In 'a\0b'
        // the length of 1 counts only the bytes before the zero.
        const Case cases[] = {
            {"nil", ExpectedBits().U8(13)},
            {"true", ExpectedBits().U8(1).Bit(true)},
            {"1.5", ExpectedBits().U8(0).U64(DoubleBits(1.5))},
            {"'hi'", ExpectedBits().U8(2).U16(2).U8('h').U8('i')},
            // Sent up to the first zero byte.
            {"'a\\0b'", ExpectedBits().U8(2).U16(1).U8('a')},
            {"{}", ExpectedBits().U8(8).U32(0)},
            {"{a = 'b'}", ExpectedBits().U8(8).U32(1).U8(2).U16(1).U8('a').U8(2).U16(1).U8('b')},
            // Number keys go as 32-bit integers; the inner table pads to the
            // byte after the boolean's bit.
            {"{true, {}}", ExpectedBits().U8(8).U32(2).U8(0).U32(1).U8(1).Bit(true).U8(0).U32(2).U8(8).Align().U32(0)},
            {"{[2.5] = false}", ExpectedBits().U8(8).U32(1).U8(0).U32(2).U8(1).Bit(false)},
            {"{[-2^31] = false}", ExpectedBits().U8(8).U32(1).U8(0).U32(0x80000000).U8(1).Bit(false)},
        };
        // Compares whole byte vectors, so the trailing padding of a partly filled last byte must
        // match as well.
        for (const Case& c : cases)
            EXPECT_EQ(Written(c.expression), c.bits.Bytes()) << c.expression;
    }

    TEST_F(NetworkValueTest, WriterRefusesWhatCannotTravel)
    {
        struct Case
        {
            const char* expression;
            const char* error;
        };
        // nest(10) and the 11-deep {a = {b = nest(9)}} fail, while nest(9) passes below, so nine
        // levels of tables is the most that can be sent. 90 strings of 60000 bytes, 5,400,000
        // bytes in all, trip the message limit even though each string fits under 65535.
        const Case cases[] = {
            {"nest(10)", "Failed to marshal table: Exceeded maximum recursion depth"},
            {"{a = {b = nest(9)}}", "Failed to marshal table: Exceeded maximum recursion depth"},
            {"print", "Failed to marshal value!"},
            {"coroutine.create(print)", "Failed to marshal value!"},
            {"{print}", "Failed to marshal value!"},
            {"{[true] = 1}",
                "Unable to cast variable to string; are you sure all variables exist and that they are of the right "
                "type?"},
            {"{[math.huge] = 1}", "Failed to marshal table: key is not a 32-bit integer"},
            {"{[2^31] = 1}", "Failed to marshal table: key is not a 32-bit integer"},
            {"string.rep('a', 70000)", "Failed to marshal string: longer than 65535 bytes"},
            {"{[string.rep('k', 65536)] = 1}", "Failed to marshal string: longer than 65535 bytes"},
            {"io.stdout", "Failed to marshal userdata (Tried to marshal unsupported type)"},
            {"(function() local t = {} for i = 1, 90 do t[i] = string.rep('a', 60000) end return t end)()",
                "Failed to send message: exceeded maximum message size"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(WriteError(c.expression), c.error) << c.expression;

        // Both boundary values sit just inside the limits refused above: nine levels, and exactly
        // 65535 bytes.
        EXPECT_EQ(WriteError("nest(9)"), "no error");
        EXPECT_EQ(WriteError("string.rep('a', 65535)"), "no error");
    }

    TEST_F(NetworkValueTest, MessageLimitCountsWhatCameBefore)
    {
        Push("string.rep('a', 60000)");
        RakNet::BitStream stream;
        // The header plus the string's 60000 bytes fill the message exactly. The string's tag byte
        // and 16-bit length then carry it past the limit, which shows the limit counts bytes
        // already in the stream.
        const std::vector<uint8_t> header(vesk::lua::MaxMessageBytes - 60000, 0);
        stream.Write(reinterpret_cast<const char*>(header.data()), static_cast<unsigned>(header.size()));
        EXPECT_THROW(WriteLuaValue(L, -1, stream), std::runtime_error);
    }

    // nest(9) coming back whole shows the reader accepts the same nine levels the writer allows.
    // The key 2.5 arrives as 2.
    TEST_F(NetworkValueTest, ValuesSurviveTheRoundTrip)
    {
        struct Case
        {
            const char* expression;
            const char* read;
        };
        const Case cases[] = {
            {"nil", "nil"},
            {"false", "false"},
            {"-0.25", "-0.25"},
            {"''", "\"\""},
            {"{1, 'x', {y = true}}", "{[1]=1,[2]=\"x\",[3]={[\"y\"]=true}}"},
            // A number key arrives as an integer; a string key stays a string.
            {"{[1.0] = 'a', ['1'] = 'b', [2.5] = 'c'}", "{[1]=\"a\",[2]=\"c\",[\"1\"]=\"b\"}"},
            {"nest(9)", "{[1]={[1]={[1]={[1]={[1]={[1]={[1]={[1]={}}}}}}}}}"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(RoundTrip(c.expression), c.read) << c.expression;
    }

    TEST_F(NetworkValueTest, ReaderStopsAtWhatAHostileMessageCannotHold)
    {
        // Ten nested one-entry tables, each keyed by the number 1 and ending in a single value.
        // The reader gives back nine levels: the tenth becomes nil, so the ninth table is left
        // empty.
        ExpectedBits tenDeep;
        for (int i = 0; i < 10; ++i)
            tenDeep.U8(8).Align().U32(1).U8(0).U32(1);
        tenDeep.U8(13);

        struct Case
        {
            const char* name;
            ExpectedBits bits;
            const char* read;
        };
        // A count far beyond the remaining bits gives nil rather than a table. An entry whose
        // value is missing or carries an unknown tag is dropped, while the entries read before it
        // are kept. A trailing byte after a complete value is ignored.
        const Case cases[] = {
            {"empty message", ExpectedBits(), "nil"},
            {"count beyond the message", ExpectedBits().U8(8).U32(0xFFFFFFFF).U32(0), "nil"},
            {"ten tables deep: the tenth is nil", tenDeep, "{[1]={[1]={[1]={[1]={[1]={[1]={[1]={[1]={}}}}}}}}}"},
            {"unknown tag", ExpectedBits().U8(99).U8(1).Bit(true), "nil"},
            // The entries after an unknown tag are not read.
            {"unknown tag inside",
                ExpectedBits().U8(8).U32(3).U8(0).U32(1).U8(1).Bit(true).U8(0).U32(2).U8(77).U8(0).U32(3).U8(1).Bit(true),
                "{[1]=true}"},
            {"string cut short", ExpectedBits().U8(2).U16(5).U8('a').U8('b'), "nil"},
            {"number cut short", ExpectedBits().U8(0).U32(0), "nil"},
            {"string up to its zero byte", ExpectedBits().U8(2).U16(3).U8('a').U8(0).U8('b'), "\"a\""},
            {"key without value", ExpectedBits().U8(8).U32(1).U8(2).U16(1).U8('k'), "{}"},
            {"objects without their classes", ExpectedBits().U8(3).U32(0), "nil"},
            {"nil", ExpectedBits().U8(13).U8(1), "nil"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(Read(c.bits), c.read) << c.name;
    }

    TEST_F(NetworkValueTest, ObjectsTravelThroughTheCodec)
    {
        // Every userdata stands for the object under test; read objects
        // are kept aside and arrive as true.
        NetworkObject sent = EntityReference{3, 0};
        std::vector<NetworkObject> received;
        ScriptObjectCodec codec;
        // describe returns whatever sent holds, captured by reference, so setting sent before each
        // case changes what the writer sees.
        codec.describe = [&](lua_State*, int) { return std::optional<NetworkObject>(sent); };
        // Each object decoded through the codec is recorded and stands on the stack as true, so
        // the test can check which variant arrived.
        codec.push = [&](lua_State* state, const NetworkObject& object) {
            received.push_back(object);
            lua_pushboolean(state, 1);
        };

        struct Case
        {
            const char* name;
            NetworkObject object;
            ExpectedBits bits;
        };
        const Case cases[] = {
            {"player", EntityReference{3, 7}, ExpectedBits().U8(3).U32(7)},
            {"vehicle", EntityReference{4, 8}, ExpectedBits().U8(4).U32(8)},
            {"world", EntityReference{10, 0}, ExpectedBits().U8(10).U32(0)},
            {"static object", EntityReference{11, 9}, ExpectedBits().U8(11).U32(9)},
            {"vector2", vesk::Vector2(1.0f, -2.0f), ExpectedBits().U8(5).F32(1.0f).F32(-2.0f)},
            {"vector3", vesk::Vector3(1.0f, 2.0f, 3.0f), ExpectedBits().U8(6).F32(1.0f).F32(2.0f).F32(3.0f)},
            // a << 24 | r << 16 | g << 8 | b
            {"colour", Colour(255, 0, 0, 128), ExpectedBits().U8(9).U32(0x80FF0000)},
            {"platform id", SteamID(76561197960265731ull), ExpectedBits().U8(12).U64(76561197960265731ull)},
            {"angle", Eigen::Quaternionf(1.0f, 0.0f, 0.0f, 0.0f),
                ExpectedBits().U8(7).Bits({0, 0, 0, 0}).U16(0).U16(0).U16(65535)},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            sent = c.object;
            Run("marker = io.stdout");
            // io.stdout is a userdata, so the writer asks the codec to describe it instead of
            // refusing it.
            EXPECT_EQ(Written("io.stdout", &codec), c.bits.Bytes());
            received.clear();
            EXPECT_EQ(Read(c.bits, &codec), "true");
            ASSERT_EQ(received.size(), 1u);
            // Only the variant alternative is compared here. The exact bits already pin down each
            // value.
            EXPECT_EQ(received[0].index(), c.object.index());
        }
        // A userdata nested in a table goes through the codec too.
        EXPECT_EQ(WriteError("{io.stdout}", &codec), "no error");
        // When the codec gives no object, the writer falls back to the same refusal as when no
        // codec is passed at all.
        codec.describe = [](lua_State*, int) -> std::optional<NetworkObject> { return std::nullopt; };
        EXPECT_EQ(WriteError("io.stdout", &codec), "Failed to marshal userdata (Tried to marshal unsupported type)");
    }

    TEST(NetworkQuaternion, NegativeXSurvivesWithinOneStep)
    {
        // Eigen's constructor takes w first, so x is -0.8 before normalizing.
        const Eigen::Quaternionf sent = Eigen::Quaternionf(0.3f, -0.8f, 0.4f, -0.33f).normalized();
        RakNet::BitStream stream;
        stream.Write(tags::Angle);
        WriteQuaternion(stream, sent);
        const NetworkValue read = DecodeNetworkValue(stream);
        const auto& rotation = std::get<Eigen::Quaternionf>(std::get<NetworkObject>(read.value));
        EXPECT_LT(rotation.x(), 0.0f);
        // The tolerance 2/65535 is the width of [-1, 1], where every unit quaternion's
        // coefficients lie, split into 65535 steps.
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(rotation.coeffs()[i], sent.coeffs()[i], 2.0f / 65535.0f) << i;
    }

    TEST(NetworkColour, ChannelsComeFromTheirBits)
    {
        ExpectedBits bits;
        // Each channel gets a distinct byte, so any channels read in the wrong order would show:
        // 0x80FF1020 gives a = 0x80, r = 0xFF, g = 0x10 and b = 0x20.
        bits.U8(tags::Color).U32(0x80FF1020);
        ReadStream message(bits);
        const NetworkValue read = DecodeNetworkValue(message.stream);
        const auto& colour = std::get<Colour>(std::get<NetworkObject>(read.value));
        EXPECT_EQ(colour.a, 0x80);
        EXPECT_EQ(colour.r, 0xFF);
        EXPECT_EQ(colour.g, 0x10);
        EXPECT_EQ(colour.b, 0x20);
    }
}
