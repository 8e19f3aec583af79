// How vesk-client shows what it receives: the server's own messages decoded,
// anything cut short or unknown in hex, and never a spawn that did not read
// whole.
#include "lib/MessageText.h"
#include "lib/RpcClient.h"

#include "net/RpcIds.h"
#include "net/packets/AgentSpawnPacket.h"
#include "net/packets/EntityPackets.h"
#include "net/packets/VehiclePackets.h"
#include "support/ReceivedMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vesk;
using vesk::tools::DescribeMessage;
using vesk::tools::ReadSpawn;
using vesk::tools::ReceivedMessage;
using vesk::tools::Spawn;

namespace
{
    using Bytes = std::vector<uint8_t>;

    using vesk::test::Received;
    using vesk::test::ReceivedRpc;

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

    TEST(DescribeMessage, ShowsTheServersMessagesDecodedAndTheRestInHex)
    {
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
            {"update message", Received({139, 0x01, 0x02}), "message 139: 8B 01 02"},
            {"empty message", Received({}), "message 0: "},
        };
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

    template <class Packet>
    ReceivedMessage SpawnRpc(const Packet& packet, RakNet::NetworkID frameNetworkId = 0)
    {
        RakNet::BitStream arguments;
        packet.Serialize(arguments);
        return ReceivedRpc(Packet::Rpc, &arguments, frameNetworkId);
    }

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
                cut.arguments.resize((bits + 7) / 8);
                EXPECT_FALSE(ReadSpawn(cut)) << c.name << " cut to " << bits << " bits";
                EXPECT_EQ(DescribeMessage(cut).rfind("rpc ", 0), 0u) << c.name << " cut to " << bits << " bits";
            }
        }
    }

    TEST(ReadSpawn, OtherMessagesAreNoSpawn)
    {
        EXPECT_FALSE(ReadSpawn(Rpc(rpcs::ChatMessageRpc, {0x00, 0x00, 0, 0, 0, 0})));
        EXPECT_FALSE(ReadSpawn(Received({139})));
    }
}
