/*
 * Converts script values to and from a tagged bit-stream form for script messages. Writing reads
 * the Lua stack directly: WriteLuaValue dispatches on type, recurses through WriteTable for tables
 * and hands userdata to the optional ScriptObjectCodec. Reading is split in two steps. First,
 * Decoder turns the stream into a NetworkValue tree without touching Lua, and it stops quietly on
 * bad input. Then Push builds that tree in the state inside RunProtected. Both directions share
 * the tags, MaxTableDepth and QuaternionScale, so the formats written and read must stay in step.
 */
#include "scripting/NetworkValue.h"

#include "net/packets/WireFormat.h"
#include "scripting/Protected.h"

#include "BitStream.h"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vesk::lua
{
    namespace
    {
        // Shared by writer and reader: a component of 0.5 is sent as 32767 and read back as
        // 32767/65535, about 0.49999.
        constexpr float QuaternionScale = 65535.0f;
        constexpr std::size_t MaxStringBytes = 0xFFFF;
        // The smallest table entry: a string key's tag and empty length, and
        // the value's tag.
        constexpr uint64_t MinEntryBits = 8 + 16 + 8;

        // The binding layer's conversion error, which scripts see as an
        // exception rather than a runtime error.
        class CastError : public std::exception
        {
        public:
            explicit CastError(std::string type)
                : m_text("Unable to cast variable to " + type +
                      "; are you sure all variables exist and that they are of the right type?")
            {
            }
            const char* what() const noexcept override { return m_text.c_str(); }

        private:
            std::string m_text;
        };

        // Puts the stack back as it was when a write is abandoned half way
        // through a table.
        class StackGuard
        {
        public:
            // Records the top now and restores it on every exit, including a throw from WriteKey
            // or WriteLuaValue that leaves lua_next's key and value on the stack.
            explicit StackGuard(lua_State* L) : m_state(L), m_top(lua_gettop(L)) {}
            ~StackGuard() { lua_settop(m_state, m_top); }

        private:
            lua_State* m_state;
            int m_top;
        };

        // [u16 length up to the first NUL][padding][bytes]
        void WriteString(RakNet::BitStream& stream, const char* data, std::size_t size)
        {
            // strnlen stops at the first NUL, so "ab\0cd" is sent as "ab", and the length limit
            // applies to that shortened length; the reader's Text trims at a NUL in the same way.
            const std::size_t length = strnlen(data, size);
            if (length > MaxStringBytes)
                throw std::runtime_error("Failed to marshal string: longer than 65535 bytes");
            packets::WriteText(stream, std::string(data, length));
        }

        void WriteKey(lua_State* L, int index, RakNet::BitStream& stream)
        {
            // lua_type rather than lua_isnumber, so a numeric string key such as "1" stays a
            // string key.
            if (lua_type(L, index) == LUA_TNUMBER)
            {
                const lua_Number key = lua_tonumber(L, index);
                // NaN fails both comparisons.
                if (!(key > -2147483649.0 && key < 2147483648.0))
                    throw std::runtime_error("Failed to marshal table: key is not a 32-bit integer");
                stream.Write(tags::Number);
                stream.Write(static_cast<int32_t>(key));
                return;
            }
            if (lua_type(L, index) != LUA_TSTRING)
                throw CastError("string");
            std::size_t size = 0;
            // The key is known to be a string, so lua_tolstring does not convert it in place,
            // which would upset the following lua_next.
            const char* data = lua_tolstring(L, index, &size);
            stream.Write(tags::String);
            WriteString(stream, data, size);
        }

        // [u8 8][padding][u32 count][count entries: key, value]
        void WriteTable(lua_State* L, int index, RakNet::BitStream& stream, int depth, const ScriptObjectCodec* objects)
        {
            // depth counts the tables already open: a top-level table has depth 0 and a ninth
            // nested one depth 8; a tenth (depth 9) throws. The decoder's Table uses the same
            // test.
            if (depth + 1 > MaxTableDepth)
                throw std::runtime_error("Failed to marshal table: Exceeded maximum recursion depth");
            // A key and a value, and two more for the class test of an
            // object value.
            if (!lua_checkstack(L, 4))
                throw std::runtime_error("Failed to marshal value!");
            // Absolute, because pushing the nil and each key and value shifts relative indices.
            const int table = lua_absindex(L, index);
            stream.Write(tags::Table);
            stream.AlignWriteToByteBoundary();
            // The count sits at an aligned offset that is remembered, so the zero written now can
            // be overwritten once the loop knows the real number of entries.
            const RakNet::BitSize_t countOffset = stream.GetWriteOffset();
            uint32_t count = 0;
            stream.Write(count);

            StackGuard guard(L);
            lua_pushnil(L);
            while (lua_next(L, table) != 0)
            {
                WriteKey(L, -2, stream);
                WriteLuaValue(L, -1, stream, depth + 1, objects);
                // Only the value is popped: lua_next needs the key left at the top to find the
                // next entry.
                lua_pop(L, 1);
                ++count;
            }
            const RakNet::BitSize_t end = stream.GetWriteOffset();
            // Back-patches the count, then returns to the end so that later writes append after
            // the table.
            stream.SetWriteOffset(countOffset);
            stream.Write(count);
            stream.SetWriteOffset(end);
        }

        void WriteObject(RakNet::BitStream& stream, const NetworkObject& object)
        {
            if (const auto* entity = std::get_if<EntityReference>(&object))
            {
                // The reference's own tag is written (Player, Vehicle, World or StaticObject), so
                // the reader rebuilds the same kind of reference.
                stream.Write(entity->tag);
                stream.Write(entity->id);
            }
            else if (const auto* vector2 = std::get_if<Vector2>(&object))
            {
                stream.Write(tags::Vector2);
                stream.Write(vector2->x());
                stream.Write(vector2->y());
            }
            else if (const auto* vector3 = std::get_if<Vector3>(&object))
            {
                stream.Write(tags::Vector3);
                stream.Write(vector3->x());
                stream.Write(vector3->y());
                stream.Write(vector3->z());
            }
            else if (const auto* rotation = std::get_if<Eigen::Quaternionf>(&object))
            {
                stream.Write(tags::Angle);
                WriteQuaternion(stream, *rotation);
            }
            else if (const auto* colour = std::get_if<Colour>(&object))
            {
                stream.Write(tags::Color);
                stream.Write(colour->ToArgb());
            }
            else
            {
                // SteamID is the last of the variant's six alternatives, so every object reaching
                // this branch holds one.
                stream.Write(tags::SteamId);
                stream.Write(std::get<SteamID>(object).GetId());
            }
        }

        // A component's size as a fraction of 65535, clamped to what the u16
        // holds.
        uint16_t QuaternionPart(float value)
        {
            // The sign travels separately as a bit. A zero or NaN component fails the test below
            // and is sent as 0.
            const float size = std::fabs(value) * QuaternionScale;
            if (!(size > 0.0f))
                return 0;
            // Values of 1.0 or more clamp to 0xFFFF; anything else truncates, so 0.5 gives 32767.
            return size >= QuaternionScale ? 0xFFFF : static_cast<uint16_t>(size);
        }
    }

    // [bits: x, y, z, w negative][u16 |y|][u16 |z|][u16 |w|], each size
    // times 65535.
    void WriteQuaternion(RakNet::BitStream& stream, const Eigen::Quaternionf& rotation)
    {
        // Only x's sign is sent, not its size: the reader rebuilds x from unit length, so a
        // rotation that is not of unit length does not come back as written.
        stream.Write(rotation.x() < 0.0f);
        stream.Write(rotation.y() < 0.0f);
        stream.Write(rotation.z() < 0.0f);
        stream.Write(rotation.w() < 0.0f);
        stream.Write(QuaternionPart(rotation.y()));
        stream.Write(QuaternionPart(rotation.z()));
        stream.Write(QuaternionPart(rotation.w()));
    }

    void WriteLuaValue(lua_State* L, int index, RakNet::BitStream& stream, int depth, const ScriptObjectCodec* objects)
    {
        // LUA_TNONE, an index above the top, is sent as nil. Light userdata, functions and threads
        // fall to the default case and throw.
        switch (lua_type(L, index))
        {
        case LUA_TNIL:
        case LUA_TNONE:
            stream.Write(tags::Nil);
            break;
        case LUA_TBOOLEAN:
            stream.Write(tags::Boolean);
            stream.Write(lua_toboolean(L, index) != 0);
            break;
        case LUA_TNUMBER:
            stream.Write(tags::Number);
            // Every number goes as a 64-bit double, which the decoder reads back as is.
            stream.Write(static_cast<double>(lua_tonumber(L, index)));
            break;
        case LUA_TSTRING:
        {
            std::size_t size = 0;
            const char* data = lua_tolstring(L, index, &size);
            stream.Write(tags::String);
            WriteString(stream, data, size);
            break;
        }
        case LUA_TTABLE:
            WriteTable(L, index, stream, depth, objects);
            break;
        case LUA_TUSERDATA:
        {
            std::optional<NetworkObject> object;
            // Without a codec or a describe function, every userdata throws.
            if (objects && objects->describe)
                object = objects->describe(L, index);
            if (!object)
                throw std::runtime_error("Failed to marshal userdata (Tried to marshal unsupported type)");
            WriteObject(stream, *object);
            break;
        }
        default:
            throw std::runtime_error("Failed to marshal value!");
        }
        // Checked after each value, nested ones included, so a large table fails as soon as the
        // whole stream crosses the limit; BITS_TO_BYTES rounds up partial bytes.
        if (BITS_TO_BYTES(stream.GetNumberOfBitsUsed()) > MaxMessageBytes)
            throw std::runtime_error("Failed to send message: exceeded maximum message size");
    }

    namespace
    {
        // Reads one value tree. Once m_stopped is set it stays set, so every later Value returns
        // nil without reading, and enclosing tables end their loops.
        class Decoder
        {
        public:
            explicit Decoder(RakNet::BitStream& stream) : m_reader(stream), m_stream(stream) {}

            NetworkValue Value(int depth)
            {
                NetworkValue result;
                if (m_stopped)
                    return result;
                const auto tag = m_reader.Read<uint8_t>();
                // A tag read past the end stops decoding.
                if (m_reader.Exhausted())
                    return Stop();
                switch (tag)
                {
                case tags::Number:
                    result.value = m_reader.Read<double>();
                    break;
                case tags::Boolean:
                    result.value = m_reader.ReadBit();
                    break;
                case tags::String:
                    result.value = Text();
                    break;
                case tags::Player:
                case tags::Vehicle:
                case tags::World:
                case tags::StaticObject:
                    result.value = NetworkObject(EntityReference{tag, m_reader.Read<uint32_t>()});
                    break;
                case tags::Vector2:
                {
                    // x is read in its own statement because the order in which constructor
                    // arguments are evaluated is unspecified; reading both inside one call could
                    // swap them.
                    const auto x = m_reader.Read<float>();
                    result.value = NetworkObject(Vector2(x, m_reader.Read<float>()));
                    break;
                }
                case tags::Vector3:
                {
                    const auto x = m_reader.Read<float>();
                    const auto y = m_reader.Read<float>();
                    result.value = NetworkObject(Vector3(x, y, m_reader.Read<float>()));
                    break;
                }
                case tags::Angle:
                    result.value = NetworkObject(Quaternion());
                    break;
                case tags::Table:
                    // The depth passes unchanged, because Table applies the depth + 1 test itself.
                    return Table(depth);
                case tags::Color:
                {
                    const auto argb = m_reader.Read<uint32_t>();
                    // Bits 16 to 23, 8 to 15 and 0 to 7 give the first three arguments; the top
                    // byte gives the fourth.
                    result.value = NetworkObject(Colour(static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8),
                        static_cast<uint8_t>(argb), static_cast<uint8_t>(argb >> 24)));
                    break;
                }
                case tags::SteamId:
                    result.value = NetworkObject(SteamID(m_reader.Read<uint64_t>()));
                    break;
                case tags::Nil:
                    break;
                default:
                    return Stop();
                }
                // A value whose reads ran past the end is discarded: nil and stop.
                if (m_reader.Exhausted())
                    return Stop();
                return result;
            }

        private:
            NetworkValue Stop()
            {
                m_stopped = true;
                return NetworkValue();
            }

            std::string Text()
            {
                std::string text = m_reader.ReadText();
                // Cuts at the first NUL, matching the writer's strnlen.
                return text.substr(0, std::strlen(text.c_str()));
            }

            Eigen::Quaternionf Quaternion()
            {
                bool negative[4];
                for (bool& sign : negative)
                    sign = m_reader.ReadBit();
                float parts[3];
                for (float& part : parts)
                    part = static_cast<float>(m_reader.Read<uint16_t>()) / QuaternionScale;
                const float y = negative[1] ? -parts[0] : parts[0];
                const float z = negative[2] ? -parts[1] : parts[1];
                const float w = negative[3] ? -parts[2] : parts[2];
                // From unit length, x² = 1 − y² − z² − w². For example, with w = 0.8 and x = 0.6,
                // w arrives as 52428/65535, about 0.79999, rest is about 0.36, and x is about 0.6.
                // Rounding can push rest below zero, so it is clamped to 0.
                const float rest = 1.0f - y * y - z * z - w * w;
                float x = rest > 0.0f ? std::sqrt(rest) : 0.0f;
                if (negative[0])
                    x = -x;
                // Eigen's constructor takes w first.
                Eigen::Quaternionf rotation(w, x, y, z);
                // Absorbs the rounding of the 16-bit parts.
                rotation.normalize();
                return rotation;
            }

            NetworkValue Table(int depth)
            {
                if (depth + 1 > MaxTableDepth)
                    return Stop();
                m_reader.AlignToByte();
                const auto count = m_reader.Read<uint32_t>();
                if (m_reader.Exhausted())
                    return Stop();
                // A count the rest of the message cannot hold is a lie: stop
                // before making room for it.
                const uint64_t left = m_stream.GetNumberOfBitsUsed() - m_stream.GetReadOffset();
                // Each entry needs at least 32 bits, so 64 bits left allow at most 2 entries; a
                // count of 3 stops.
                if (count > left / MinEntryBits)
                    return Stop();

                NetworkTable table;
                for (uint32_t i = 0; i < count && !m_stopped; ++i)
                {
                    const auto keyTag = m_reader.Read<uint8_t>();
                    NetworkKey key;
                    // Any key tag other than Number is read as a string key.
                    if (keyTag == tags::Number)
                        key = m_reader.Read<int32_t>();
                    else
                        key = Text();
                    if (m_reader.Exhausted())
                    {
                        Stop();
                        break;
                    }
                    // A nested value can stop decoding. Its nil entry is still kept, and the loop
                    // then ends with the entries read so far.
                    NetworkValue value = Value(depth + 1);
                    table.push_back(NetworkEntry{std::move(key), std::move(value)});
                }
                NetworkValue result;
                result.value = std::move(table);
                return result;
            }

            packets::FieldReader m_reader;
            RakNet::BitStream& m_stream;
            bool m_stopped = false;
        };

        // May raise a Lua error; holds nothing that needs destroying.
        void Push(lua_State* L, const NetworkValue& value, const ScriptObjectCodec* objects)
        {
            // Three slots per level (table, key, value), checked at each recursion; failure raises
            // a Lua error inside the protected call.
            luaL_checkstack(L, 3, "value nested too deep");
            const auto& v = value.value;
            if (const bool* flag = std::get_if<bool>(&v))
                lua_pushboolean(L, *flag);
            else if (const double* number = std::get_if<double>(&v))
                lua_pushnumber(L, *number);
            else if (const std::string* text = std::get_if<std::string>(&v))
                lua_pushlstring(L, text->data(), text->size());
            else if (const NetworkTable* table = std::get_if<NetworkTable>(&v))
            {
                lua_createtable(L, 0, 0);
                for (const NetworkEntry& entry : *table)
                {
                    if (const int32_t* number = std::get_if<int32_t>(&entry.key))
                        lua_pushinteger(L, *number);
                    else
                    {
                        const std::string& key = std::get<std::string>(entry.key);
                        lua_pushlstring(L, key.data(), key.size());
                    }
                    Push(L, entry.value, objects);
                    // rawset pops the key and value, leaving the table on top for the next entry.
                    lua_rawset(L, -3);
                }
            }
            else if (const NetworkObject* object = std::get_if<NetworkObject>(&v); object && objects && objects->push)
                objects->push(L, *object);
            else
                lua_pushnil(L);
        }

        // A codec that throws becomes a Lua error of the protected call.
        void PushRaising(lua_State* L, const NetworkValue& value, const ScriptObjectCodec* objects)
        {
            // A fixed buffer: the Lua error leaves this frame without running
            // destructors.
            char error[256];
            try
            {
                Push(L, value, objects);
                return;
            }
            catch (const std::exception& e)
            {
                std::snprintf(error, sizeof error, "%s", e.what());
            }
            // Raised after the catch block has ended, so the exception object is already destroyed
            // when the Lua error leaves the frame; the text is truncated to 255 bytes.
            luaL_error(L, "%s", error);
        }
    }

    NetworkValue DecodeNetworkValue(RakNet::BitStream& stream)
    {
        // A fresh decoder per call, so a stop in one message does not carry into the next.
        Decoder decoder(stream);
        return decoder.Value(0);
    }

    bool PushNetworkValue(lua_State* L, const NetworkValue& value, const ScriptObjectCodec* objects)
    {
        try
        {
            // Zero arguments and one result: on success exactly one value is left on the stack.
            RunProtected(L, 0, 1, [&](lua_State* state) { PushRaising(state, value, objects); });
            return true;
        }
        catch (const std::runtime_error&)
        {
            // Errors inside the call, codec exceptions included, arrive here as the runtime error
            // that RunProtected throws.
            return false;
        }
    }

    bool ReadLuaValue(RakNet::BitStream& stream, lua_State* L, const ScriptObjectCodec* objects)
    {
        // The whole message is decoded before Lua is touched. Bad input yields nil or partial
        // tables rather than failure, so false comes only from building the value.
        return PushNetworkValue(L, DecodeNetworkValue(stream), objects);
    }
}
