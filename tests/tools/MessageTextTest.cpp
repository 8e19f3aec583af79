// How vesk-client shows what it receives: the server's own messages decoded,
// anything cut short or unknown in hex, and never a spawn that did not read
// whole.
#include "lib/MessageText.h"
#include "lib/RpcClient.h"
#include "lib/ScriptMessage.h"

#include "net/RpcIds.h"
#include "net/packets/AgentSpawnPacket.h"
#include "net/packets/EntityPackets.h"
#include "net/packets/VehiclePackets.h"
#include "shared/Fnv1a32.h"
#include "support/ReceivedMessages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace vesk;
using vesk::tools::DescribeMessage;
using vesk::tools::ReadDespawn;
using vesk::tools::ReadSpawn;
using vesk::tools::ReceivedMessage;
using vesk::tools::Spawn;

namespace
{
    using Bytes = std::vector<uint8_t>;

    using vesk::test::Received;
    using vesk::test::ReceivedRpc;

    // Packs the bytes into a BitStream, so the message carries 8 argument bits per byte: four
    // bytes show as "args 32 bits".
    ReceivedMessage Rpc(uint32_t rpcId, const Bytes& arguments, RakNet::NetworkID networkId = 0)
    {
        RakNet::BitStream stream;
        stream.Write(reinterpret_cast<const char*>(arguments.data()), static_cast<unsigned int>(arguments.size()));
        return ReceivedRpc(rpcId, &stream, networkId);
    }

    struct LineCase
    {
        const char* name;
        ReceivedMessage message;
        std::string line;
    };

    // A message that does not read whole, or whose call is unknown, falls back to its call name or
    // hex id, network id and argument bytes in hex.
    TEST(DescribeMessage, ShowsTheServersMessagesDecodedAndTheRestInHex)
    {
        // A text is a two-byte length before its characters: 0x00 0x02 'h' 'i' reads as hi, while
        // a length of 5 with two bytes left falls back to hex.
        const LineCase cases[] = {
            // [text][u32 colour]
            {"server chat line", Rpc(rpcs::ChatMessageRpc, {0x00, 0x02, 'h', 'i', 0xFF, 0xFF, 0x00, 0x00}),
             "chat: hi (colour 0xFFFF0000)"},
            // [u32 player id][text]
            {"relayed chat line", Rpc(rpcs::ChatRpc, {0x00, 0x00, 0x00, 0x07, 0x00, 0x02, 'h', 'i'}),
             "chat from player 7: hi"},
            {"control characters escaped", Rpc(rpcs::TextMessageRpc, {0x00, 0x04, 'a', '\n', 0x1B, 'b'}),
             "text message: a\\x0A\\x1Bb"},
            {"text longer than the message", Rpc(rpcs::ChatMessageRpc, {0x00, 0x05, 'h', 'i'}),
             "rpc ChatMessage network id 0 args 32 bits: 00 05 68 69"},
            {"colour missing", Rpc(rpcs::ChatMessageRpc, {0x00, 0x01, 'h', 0xFF}),
             "rpc ChatMessage network id 0 args 32 bits: 00 01 68 FF"},
            {"known call without arguments", ReceivedRpc(rpcs::ModulesReadyRpc, nullptr), "rpc ModulesReady network id 0"},
            {"unknown call", Rpc(0x12345678, {0xAB}, 9), "rpc 0x12345678 network id 9 args 8 bits: AB"},
            {"kick answer", Rpc(rpcs::KickRpc, {0x00, 0x03, 'b', 'y', 'e'}), "kicked: bye"},
            // [f32 magnitude, the direction only above 1e-5][quaternion: four sign bits, three u16]
            {"player moved", Rpc(rpcs::PlayerTransformRpc, {0, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 0}),
             "player moved: position (0, 0, 0)"},
            {"player moved, cut short", Rpc(rpcs::PlayerTransformRpc, {0, 0, 0}),
             "rpc PlayerTransform network id 0 args 24 bits: 00 00 00"},
            // [73][u8 code][u32 RPC id, 0 when refused before it was read]
            {"call to a network id nobody has", Received({73, 1, 0, 0, 0, 0}),
             "rpc error 1: no object has that network id (never spawned, or removed since)"},
            {"call nobody handles", Received({73, 3, 0x12, 0x34, 0x56, 0x78}),
             "rpc error 3 for 0x12345678: the server has no handler for that RPC id"},
            {"object call without a network id", Received({73, 5, 0xAB, 0x47, 0xB5, 0x60}),
             "rpc error 5 for EnterCheckpoint: that RPC goes to an object, but the call carried no network id"},
            {"error code the server never sends", Received({73, 9, 0, 0, 0, 1}),
             "rpc error 9 for 0x00000001: an error code the server does not send"},
            {"update message", Received({139, 0x01, 0x02}), "message 139: 8B 01 02"},
            {"empty message", Received({}), "message 0: "},
        };
        // Each case must match the expected line exactly; the name identifies a failure.
        for (const LineCase& c : cases)
            EXPECT_EQ(DescribeMessage(c.message), c.line) << c.name;
    }

    struct SpawnCase
    {
        const char* name;
        ReceivedMessage message;
        Spawn::Kind kind;
        RakNet::NetworkID networkId;
        std::string line;
    };

    // Serialises the packet with its own Serialize and sends it under Packet::Rpc, so the call id
    // always matches the layout; frameNetworkId goes in the frame, not the arguments.
    template <class Packet>
    ReceivedMessage SpawnRpc(const Packet& packet, RakNet::NetworkID frameNetworkId = 0)
    {
        RakNet::BitStream arguments;
        packet.Serialize(arguments);
        return ReceivedRpc(Packet::Rpc, &arguments, frameNetworkId);
    }

    // Fields left unset show with their defaults, such as the vehicle's position and health; the
    // agent packet sets no network id, so the player case takes 44 from the frame.
    std::vector<SpawnCase> SpawnCases()
    {
        packets::SpawnVehicle vehicle;
        vehicle.networkId = 41;
        vehicle.info.id = 3;
        vehicle.info.modelId = 2;
        packets::CheckpointSpawnPacket checkpoint;
        checkpoint.networkId = 42;
        checkpoint.info.id = 4;
        checkpoint.info.position = Vector3(1.0f, 2.0f, 3.0f);
        checkpoint.info.type = 7;
        checkpoint.info.text = "go";
        packets::StaticObjectSpawnPacket object;
        object.networkId = 43;
        object.info.id = 5;
        object.info.model = "crate.lod";
        packets::AgentSpawnPacket agent;
        agent.modelId = 9;
        agent.position = Vector3(4.0f, 5.0f, 6.0f);
        return {
            {"vehicle", SpawnRpc(vehicle), Spawn::Kind::Vehicle, 41,
             "vehicle spawn: network id 41, id 3, model 2, position (0, 0, 0), health 1"},
            {"checkpoint", SpawnRpc(checkpoint), Spawn::Kind::Checkpoint, 42,
             "checkpoint spawn: network id 42, id 4, position (1, 2, 3), type 7, text go"},
            {"static object", SpawnRpc(object), Spawn::Kind::StaticObject, 43,
             "static object spawn: network id 43, id 5, position (1, 0, 0), model crate.lod"},
            {"player, named by the frame", SpawnRpc(agent, 44), Spawn::Kind::Player, 44,
             "player spawn: network id 44, model 9, position (4, 5, 6)"},
        };
    }

    // Each whole spawn must read with its kind and network id; then every shorter length, from 0
    // bits up to one bit short, must read as no spawn.
    TEST(ReadSpawn, GivesTheNetworkIdOfAWholeSpawnAndNothingForAnyCutOne)
    {
        for (const SpawnCase& c : SpawnCases())
        {
            const std::optional<Spawn> spawn = ReadSpawn(c.message);
            ASSERT_TRUE(spawn) << c.name;
            EXPECT_EQ(spawn->kind, c.kind) << c.name;
            EXPECT_EQ(spawn->networkId, c.networkId) << c.name;
            EXPECT_EQ(DescribeMessage(c.message), c.line) << c.name;

            for (uint32_t bits = 0; bits < c.message.argumentBits; ++bits)
            {
                ReceivedMessage cut = c.message;
                cut.argumentBits = bits;
                // The bytes are cut to ceil(bits / 8), so 13 bits keep 2 bytes and only
                // argumentBits marks where the message ends.
                cut.arguments.resize((bits + 7) / 8);
                EXPECT_FALSE(ReadSpawn(cut)) << c.name << " cut to " << bits << " bits";
                // rfind at 0 tests that the line starts with "rpc ", the generic fallback, so a
                // cut spawn is never shown as decoded.
                EXPECT_EQ(DescribeMessage(cut).rfind("rpc ", 0), 0u) << c.name << " cut to " << bits << " bits";
            }
        }
    }

    // [text module][u32 hash of the name][tagged value]
    TEST(DescribeMessage, ShowsScriptMessagesWithTheirModuleNameAndValue)
    {
        // Only registered names are shown by name; a hash with no name shows in hex.
        vesk::tools::MessageNames names;
        names.Add("Welcome");
        // Builds module "fr" with its two-byte length, the name hash from its highest byte down,
        // then the value bytes.
        const auto message = [&](uint32_t hash, const Bytes& value) {
            Bytes bytes = {0x00, 0x02, 'f', 'r', uint8_t(hash >> 24), uint8_t(hash >> 16), uint8_t(hash >> 8),
                uint8_t(hash)};
            bytes.insert(bytes.end(), value.begin(), value.end());
            return Rpc(rpcs::ClientNetworkEventRpc, bytes);
        };
        // Fnv1a32 of the name gives the hash a registered name is matched by.
        const uint32_t welcome = util::Fnv1a32("Welcome");
        const LineCase cases[] = {
            {"nil, name unknown", message(0x12345678, {13}), "network message from module fr: 0x12345678 nil"},
            {"known name", message(welcome, {13}), "network message from module fr: Welcome nil"},
            // {joins = 2, ["a b"] = "x\n", v = Vector3(1, 2, 3), [1] = true}; the boolean's one bit
            // last, so that the rest stays on byte boundaries.
            {"table of every key form",
             message(welcome,
                 {8, 0, 0, 0, 4,                                                           //
                     2, 0x00, 0x05, 'j', 'o', 'i', 'n', 's', 0, 0x40, 0, 0, 0, 0, 0, 0, 0,  // joins = 2
                     2, 0x00, 0x03, 'a', ' ', 'b', 2, 0x00, 0x02, 'x', '\n',               // ["a b"] = "x\n"
                     2, 0x00, 0x01, 'v', 6, 0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0x40, 0x40, 0, 0,
                     0, 0, 0, 0, 1, 1, 0x80}),  // [1] = true
             "network message from module fr: Welcome {joins = 2, [\"a b\"] = \"x\\x0A\", "
             "v = Vector3(1, 2, 3), [1] = true}"},
            {"player and colour", message(welcome, {8, 0, 0, 0, 2, 0, 0, 0, 0, 1, 3, 0, 0, 0, 7, 0, 0, 0, 0, 2, 9,
                                                     0x80, 0xFF, 0x00, 0x00}),
             "network message from module fr: Welcome {[1] = Player(7), [2] = Color(255, 0, 0, 128)}"},
            // Three entries cannot fit in the five bytes left.
            {"entry count beyond the message", message(welcome, {8, 0, 0, 0, 3, 2, 0x00, 0x01, 'a', 0}),
             "network message from module fr: Welcome nil"},
            {"header cut short", Rpc(rpcs::ClientNetworkEventRpc, {0x00, 0x02, 'f', 'r', 0x12}),
             "rpc ClientNetworkEvent network id 0 args 40 bits: 00 02 66 72 12"},
        };
        // All cases here decode with the registered names.
        for (const LineCase& c : cases)
            EXPECT_EQ(DescribeMessage(c.message, &names), c.line) << c.name;
        // The hash is formatted as 0x and eight uppercase hex digits, the form the line uses when
        // no names are given.
        char hash[16];
        std::snprintf(hash, sizeof hash, "0x%08X", welcome);
        EXPECT_EQ(DescribeMessage(message(welcome, {13})), "network message from module fr: " + std::string(hash) + " nil")
            << "without names the hash shows";
    }

    // A despawn carries a four-byte id; the kind follows from the call id alone.
    TEST(ReadDespawn, NamesTheEntityByKindAndId)
    {
        const std::pair<uint32_t, Spawn::Kind> cases[] = {
            {rpcs::VehicleDeleteRpc, Spawn::Kind::Vehicle},
            {rpcs::CheckpointDespawnRpc, Spawn::Kind::Checkpoint},
            {rpcs::StaticObjectDespawnRpc, Spawn::Kind::StaticObject},
        };
        for (const auto& [rpc, kind] : cases)
        {
            // The bytes 0 0 0 5 give id 5.
            const std::optional<Spawn> gone = ReadDespawn(Rpc(rpc, {0, 0, 0, 5}));
            ASSERT_TRUE(gone) << rpc;
            EXPECT_EQ(gone->kind, kind);
            EXPECT_EQ(gone->id, 5u);
            // Three bytes are one short of the id, so nothing is read.
            EXPECT_FALSE(ReadDespawn(Rpc(rpc, {0, 0, 5}))) << "cut short";
        }
        // The same bytes under a call that is no despawn give nothing.
        EXPECT_FALSE(ReadDespawn(Rpc(rpcs::ChatMessageRpc, {0, 0, 0, 5})));
    }

    TEST(ReadSpawn, OtherMessagesAreNoSpawn)
    {
        // Neither a chat call nor a bare message id is a spawn, however many bytes it has.
        EXPECT_FALSE(ReadSpawn(Rpc(rpcs::ChatMessageRpc, {0x00, 0x00, 0, 0, 0, 0})));
        EXPECT_FALSE(ReadSpawn(Received({139})));
    }
}
