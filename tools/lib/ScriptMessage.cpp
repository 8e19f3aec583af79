/*
 * Reads and writes the script network messages that a game client exchanges with the server, and
 * turns them into text. ReadScriptMessage takes a client network event RPC apart into module,
 * message id and value, and DescribeValue with its helpers prints such a value as a Lua-like
 * literal. WriteScriptMessage goes the other way: it evaluates a literal in a bare Lua state and
 * writes the module, the hashed name and the value. MessageNames maps the 32-bit FNV-1a hash used
 * as the message id back to names, which are added by hand or taken from every quoted string in
 * the client scripts the server sends.
 */
#include "lib/ScriptMessage.h"

#include "net/RpcIds.h"
#include "net/packets/WireFormat.h"
#include "shared/Fnv1a32.h"
#include "shared/Printable.h"

#include <lua.hpp>
#include <zlib.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <type_traits>

namespace vesk::tools
{
    namespace
    {
        // A client script larger than this is not looked into for names.
        constexpr std::size_t MaxScriptBytes = 4 << 20;

        std::string Number(double number)
        {
            char text[32];
            // Keeps up to 14 significant digits, so 0.1 prints as 0.1 rather than its full binary
            // expansion, and 1e20 prints as 1e+20.
            std::snprintf(text, sizeof text, "%.14g", number);
            return text;
        }

        bool IsIdentifier(const std::string& key)
        {
            // A key can stand bare only if it is non-empty, does not start with a digit, and has
            // only letters, digits and underscores: abc_1 passes, while 1abc and a-b do not.
            if (key.empty() || std::isdigit(static_cast<unsigned char>(key[0])))
                return false;
            for (const char c : key)
            {
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
                    return false;
            }
            return true;
        }

        std::string Quoted(const std::string& text)
        {
            return "\"" + util::Printable(text) + "\"";
        }

        std::string DescribeObject(const lua::NetworkObject& object)
        {
            std::ostringstream text;
            std::visit(
                [&](const auto& o) {
                    using T = std::decay_t<decltype(o)>;
                    if constexpr (std::is_same_v<T, lua::EntityReference>)
                    {
                        // Any tag other than the three named prints as World.
                        const char* kind = o.tag == lua::tags::Player ? "Player"
                            : o.tag == lua::tags::Vehicle             ? "Vehicle"
                            : o.tag == lua::tags::StaticObject        ? "StaticObject"
                                                                      : "World";
                        text << kind << "(" << o.id << ")";
                    }
                    else if constexpr (std::is_same_v<T, Vector2>)
                        text << "Vector2(" << Number(o.x()) << ", " << Number(o.y()) << ")";
                    else if constexpr (std::is_same_v<T, Vector3>)
                        text << "Vector3(" << Number(o.x()) << ", " << Number(o.y()) << ", " << Number(o.z()) << ")";
                    else if constexpr (std::is_same_v<T, Eigen::Quaternionf>)
                        text << "Angle(quaternion " << Number(o.w()) << ", " << Number(o.x()) << ", "
                             << Number(o.y()) << ", " << Number(o.z()) << ")";
                    else if constexpr (std::is_same_v<T, Colour>)
                        text << "Color(" << int(o.r) << ", " << int(o.g) << ", " << int(o.b) << ", " << int(o.a)
                             << ")";
                    else
                        text << "SteamId(" << o.GetId() << ")";
                },
                object);
            return text.str();
        }

        // The whole text of a zlib stream, or nothing when it is damaged or
        // grows beyond the cap.
        std::optional<std::string> Inflate(const std::string& compressed)
        {
            z_stream zs{};
            if (inflateInit(&zs) != Z_OK)
                return std::nullopt;
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
            zs.avail_in = static_cast<uInt>(compressed.size());
            std::string out;
            char chunk[16384];
            int rc = Z_OK;
            // The loop ends at the stream's end, on an error, or once the output has passed the
            // cap; output grows 16 KiB at a time, so it can pass the cap by up to one chunk before
            // the check below rejects it.
            while (rc == Z_OK && out.size() <= MaxScriptBytes)
            {
                zs.next_out = reinterpret_cast<Bytef*>(chunk);
                zs.avail_out = sizeof chunk;
                rc = inflate(&zs, Z_NO_FLUSH);
                out.append(chunk, sizeof chunk - zs.avail_out);
                if (rc == Z_BUF_ERROR && zs.avail_in == 0)
                    break;
            }
            inflateEnd(&zs);
            // Only a stream that reached its end within the cap counts; a truncated or damaged
            // stream, or one that inflates to 4194304 bytes plus one, gives nothing.
            if (rc != Z_STREAM_END || out.size() > MaxScriptBytes)
                return std::nullopt;
            return out;
        }

        // Reads n bytes where the stream stands, aligned or not; false when
        // fewer are left.
        bool ReadBytes(RakNet::BitStream& stream, uint32_t n, std::string& out)
        {
            // Whole unread bytes are counted before the string grows, so a length read from the
            // message cannot make it larger than what is left.
            if (stream.GetNumberOfUnreadBits() / 8 < n)
                return false;
            out.resize(n);
            // Zero bytes succeed with an empty string and read nothing.
            return n == 0 || stream.Read(out.data(), n);
        }
    }

    std::optional<ScriptMessage> ReadScriptMessage(const ReceivedMessage& message)
    {
        if (!message.IsRpc(rpcs::ClientNetworkEventRpc))
            return std::nullopt;
        auto arguments = message.Arguments();
        packets::FieldReader reader(*arguments);
        ScriptMessage script;
        script.module = reader.ReadText();
        script.messageId = reader.Read<uint32_t>();
        // The module text and then the u32 message id; if the stream ran out in either, the
        // message cannot be read.
        if (reader.Exhausted())
            return std::nullopt;
        // The value is read from the same stream, right after the message id.
        script.value = lua::DecodeNetworkValue(*arguments);
        return script;
    }

    std::string DescribeValue(const lua::NetworkValue& value)
    {
        return std::visit(
            [](const auto& v) -> std::string {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>)
                    return "nil";
                else if constexpr (std::is_same_v<T, bool>)
                    return v ? "true" : "false";
                else if constexpr (std::is_same_v<T, double>)
                    return Number(v);
                else if constexpr (std::is_same_v<T, std::string>)
                    return Quoted(v);
                else if constexpr (std::is_same_v<T, lua::NetworkTable>)
                {
                    std::string text = "{";
                    for (size_t i = 0; i < v.size(); ++i)
                    {
                        text += i == 0 ? "" : ", ";
                        // Integer keys print in brackets; string keys print bare when they are
                        // identifiers and quoted in brackets otherwise, as in {[1] = "a", x =
                        // true, ["a b"] = 2}.
                        if (const auto* index = std::get_if<int32_t>(&v[i].key))
                            text += "[" + std::to_string(*index) + "] = ";
                        else if (const std::string& key = std::get<std::string>(v[i].key); IsIdentifier(key))
                            text += key + " = ";
                        else
                            text += "[" + Quoted(key) + "] = ";
                        // Nested tables print through this same function.
                        text += DescribeValue(v[i].value);
                    }
                    return text + "}";
                }
                else
                    return DescribeObject(v);
            },
            value.value);
    }

    void WriteScriptMessage(RakNet::BitStream& stream, const std::string& module, const std::string& name,
        const std::string& valueText)
    {
        // The literal is read by a bare Lua state: no library is opened, so
        // the text can only build a value.
        std::unique_ptr<lua_State, decltype(&lua_close)> state(luaL_newstate(), &lua_close);
        if (!state)
            throw std::runtime_error("no memory for a script value");
        lua_State* L = state.get();
        // An empty text sends nil.
        if (valueText.empty())
            lua_pushnil(L);
        else
        {
            // The return prefix makes the text an expression to evaluate, such as {1, x = 2}; mode
            // t refuses precompiled chunks, and =value names the chunk in error messages.
            const std::string chunk = "return " + valueText;
            if (luaL_loadbufferx(L, chunk.data(), chunk.size(), "=value", "t") != LUA_OK ||
                lua_pcall(L, 0, 1, 0) != LUA_OK)
            {
                // On failure the error message is on top of the stack, and the state's owner
                // closes it as the exception leaves.
                const char* reason = lua_tostring(L, -1);
                throw std::runtime_error("not a script value: " + valueText + " (" +
                    (reason ? reason : "unknown error") + ")");
            }
        }
        packets::WriteText(stream, module);
        // The name goes on the wire as its FNV-1a 32-bit hash, in the slot that ReadScriptMessage
        // reads as the message id.
        stream.Write(util::Fnv1a32(name));
        // The value left on top of the stack, nil or the evaluated literal, comes next.
        lua::WriteLuaValue(L, -1, stream);
    }

    void MessageNames::Add(const std::string& name)
    {
        // emplace keeps the first name added for a hash; a later name with the same hash is
        // ignored.
        m_names.emplace(util::Fnv1a32(name), name);
    }

    // [text module][u32 count], then per file, unaligned: [bit is-init]
    // [u32 path length][path][u32 text length][zlib text, empty for an empty
    // file].
    void MessageNames::AddFromClientScripts(const ReceivedMessage& message)
    {
        if (!message.IsRpc(rpcs::ClientScriptFilesRpc))
            return;
        auto arguments = message.Arguments();
        packets::FieldReader reader(*arguments);
        // The module text is read and dropped.
        reader.ReadText();
        const auto count = reader.Read<uint32_t>();
        // Nothing more is read when the header ran out.
        if (reader.Exhausted())
            return;
        // Every double- or single-quoted string without backslashes or line breaks counts as a
        // possible message name.
        static const std::regex quoted(R"re("([^"\\\n]*)"|'([^'\\\n]*)')re");
        std::string path;
        std::string compressed;
        for (uint32_t i = 0; i < count; ++i)
        {
            bool isInit = false;
            uint32_t length = 0;
            // The fields are unaligned and read in order; any short read ends the whole message,
            // and the files after it are not read.
            if (!arguments->Read(isInit) || !arguments->Read(length) || !ReadBytes(*arguments, length, path) ||
                !arguments->Read(length) || !ReadBytes(*arguments, length, compressed))
                return;
            // An empty file has no compressed text and names nothing.
            if (compressed.empty())
                continue;
            const std::optional<std::string> text = Inflate(compressed);
            // A file that does not inflate, or that inflates past 4 MiB, is skipped and the next
            // one is read.
            if (!text)
                continue;
            for (std::sregex_iterator it(text->begin(), text->end(), quoted), end; it != end; ++it)
                Add((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
        }
    }

    std::string MessageNames::Name(uint32_t messageId) const
    {
        const auto found = m_names.find(messageId);
        if (found != m_names.end())
            return found->second;
        char text[16];
        // Unknown ids print as 8 hex digits: 42 becomes 0x0000002A.
        std::snprintf(text, sizeof text, "0x%08X", messageId);
        return text;
    }
}
