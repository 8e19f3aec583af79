#pragma once

#include "shared/Colour.h"
#include "shared/SteamID.h"
#include "shared/Vector.h"

#include <Eigen/Geometry>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct lua_State;

namespace RakNet
{
    class BitStream;
}

// One script value in a script message between server and client modules:
// a tag byte, then the value's own form.
namespace vesk::lua
{
    namespace tags
    {
        constexpr uint8_t Number = 0;
        constexpr uint8_t Boolean = 1;
        constexpr uint8_t String = 2;
        constexpr uint8_t Player = 3;
        constexpr uint8_t Vehicle = 4;
        constexpr uint8_t Vector2 = 5;
        constexpr uint8_t Vector3 = 6;
        constexpr uint8_t Angle = 7;
        constexpr uint8_t Table = 8;
        constexpr uint8_t Color = 9;
        constexpr uint8_t World = 10;
        constexpr uint8_t StaticObject = 11;
        constexpr uint8_t SteamId = 12;
        constexpr uint8_t Nil = 13;
    }

    // At most this many tables nested inside one another.
    constexpr int MaxTableDepth = 9;
    // A message, with what the caller wrote before the value, may not grow
    // beyond this many bytes.
    constexpr std::size_t MaxMessageBytes = 5242880;

    // An entity or world by its pool id; the tag says which pool.
    struct EntityReference
    {
        uint8_t tag;
        uint32_t id;
        bool operator==(const EntityReference& other) const { return tag == other.tag && id == other.id; }
    };

    // The script objects that can travel, as the server's own values.
    using NetworkObject = std::variant<EntityReference, Vector2, Vector3, Eigen::Quaternionf, Colour, SteamID>;

    // What the script classes contribute: a state without them (or a null
    // pointer) sends no objects and reads every object as nil.
    struct ScriptObjectCodec
    {
        // The object behind the full userdata at the index; empty when it is
        // of a type that cannot travel. Throws for a removed entity's handle.
        std::function<std::optional<NetworkObject>(lua_State*, int)> describe;
        // Pushes one value for an object read from a message: nil when no
        // entity has the id.
        std::function<void(lua_State*, const NetworkObject&)> push;
    };

    // Appends the value at the index. Throws a runtime error, leaving the
    // state's stack as it was, for what cannot be sent: a table nested too
    // deep, a function or thread, an unsupported object, a string longer than
    // 65,535 bytes, a number key that is not a finite 32-bit integer, and a
    // message beyond MaxMessageBytes. The stream is then only fit to drop.
    void WriteLuaValue(lua_State* L, int index, RakNet::BitStream& stream, int depth = 0,
        const ScriptObjectCodec* objects = nullptr);

    struct NetworkEntry;
    using NetworkTable = std::vector<NetworkEntry>;
    using NetworkKey = std::variant<int32_t, std::string>;

    // A value read from a message, before it is built in a state.
    struct NetworkValue
    {
        std::variant<std::monostate, bool, double, std::string, NetworkTable, NetworkObject> value;
    };

    struct NetworkEntry
    {
        NetworkKey key;
        NetworkValue value;
    };

    // Reads one value from a client's message. A message cut short, a table
    // nested deeper than MaxTableDepth, an entry count the rest of the
    // message cannot hold or an unknown value tag ends the reading: that
    // value is nil, nothing further is read, and the tables around it keep
    // the entries read before it.
    NetworkValue DecodeNetworkValue(RakNet::BitStream& stream);

    // Builds the value in the state, inside a protected call, and leaves it
    // on the stack. False, with nothing pushed, when building failed (out of
    // memory, or an error from a script finaliser or the codec).
    bool PushNetworkValue(lua_State* L, const NetworkValue& value, const ScriptObjectCodec* objects = nullptr);

    // Both of the above: reads a value from the stream into the state.
    bool ReadLuaValue(RakNet::BitStream& stream, lua_State* L, const ScriptObjectCodec* objects = nullptr);

    // The Angle's four-sign-bit form and its reading.
    void WriteQuaternion(RakNet::BitStream& stream, const Eigen::Quaternionf& rotation);
}
