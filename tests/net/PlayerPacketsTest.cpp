/*
 * Tests the wire format of the player join, quit and init packets. Each test builds the expected
 * bits field by field with ExpectedBits and compares them with the bytes that Written produces
 * from a filled packet. It then reads the same bits back through ReadStream and Deserialize to
 * check both directions. PlayerJoin's name goes through RakNet's StringCompressor Huffman coding,
 * while InitPacket writes its name as a 16-bit length followed by the raw bytes.
 */
#include "net/ExpectedBits.h"
#include "net/packets/InitPacket.h"
#include "net/packets/PlayerJoin.h"

#include "StringCompressor.h"

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::packets;
using vesk::test::ExpectedBits;
using vesk::test::ReadStream;
using vesk::test::Written;

namespace
{
    // The bits StringCompressor writes for the text, terminating byte included (size + 1). The
    // reference is taken and dropped around the call so the shared compressor exists while it
    // encodes.
    ExpectedBits Huffman(const std::string& text)
    {
        RakNet::StringCompressor::AddReference();
        RakNet::BitStream stream;
        RakNet::StringCompressor::Instance()->EncodeString(text.c_str(), static_cast<int>(text.size() + 1), &stream, 0);
        RakNet::StringCompressor::RemoveReference();
        ExpectedBits bits;
        bits.Raw(stream);
        return bits;
    }

    // Fixed field values that every join case shares, so that only the name changes between cases.
    PlayerJoin SomeJoin(const std::string& name)
    {
        PlayerJoin join;
        join.id = 7;
        join.networkId = 0x0102030405060708ull;
        join.steamId = SteamID(76561197960287930ull);
        join.name = name;
        join.colour = Colour(0x11, 0x22, 0x33, 0xFF);
        return join;
    }
}

TEST(PlayerJoin, FieldsInWireOrderWithTheNameCutToTwentyBytes)
{
    struct Case
    {
        std::string name;
        std::string sent;
    };
    // A 25-character name is expected on the wire as its first 20 characters. The empty name still
    // costs a Huffman-coded terminator.
    const Case cases[] = {
        {"Alice", "Alice"},
        {"", ""},
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRST"},
    };
    for (const auto& c : cases)
    {
        ExpectedBits expected;
        expected.U32(7).U64(0x0102030405060708ull).U64(76561197960287930ull);
        // Colour(0x11, 0x22, 0x33, 0xFF) is expected as ARGB 0xFF112233, with alpha in the top
        // byte, after the compressed name.
        expected.Append(Huffman(c.sent)).U32(0xFF112233);
        EXPECT_EQ(Written(SomeJoin(c.name)), expected.Bytes()) << c.name;

        ReadStream in(expected);
        PlayerJoin read;
        ASSERT_TRUE(read.Deserialize(in.stream));
        EXPECT_EQ(read.id, 7u);
        EXPECT_EQ(read.networkId, 0x0102030405060708ull);
        EXPECT_EQ(read.steamId.GetId(), 76561197960287930ull);
        EXPECT_EQ(read.name, c.sent);
        EXPECT_EQ(read.colour.ToArgb(), 0xFF112233u);
    }
}

TEST(PlayerJoin, ACutMessageReadsAsIncomplete)
{
    ExpectedBits wire;
    // The bits stop after the network id, with no Steam id, name or colour. Deserialize must fail,
    // yet the id it had already read stays set.
    wire.U32(7).U64(1);
    ReadStream in(wire);
    PlayerJoin read;
    EXPECT_FALSE(read.Deserialize(in.stream));
    EXPECT_EQ(read.id, 7u);
}

TEST(PlayerQuit, IsThePlayerIdAlone)
{
    PlayerQuit quit;
    quit.id = 0xA1B2C3D4;
    ExpectedBits expected;
    expected.U32(0xA1B2C3D4);
    EXPECT_EQ(Written(quit), expected.Bytes());

    ReadStream in(expected);
    PlayerQuit read;
    ASSERT_TRUE(read.Deserialize(in.stream));
    EXPECT_EQ(read.id, 0xA1B2C3D4u);
}

TEST(InitPacket, FieldsInWireOrderByteForByte)
{
    InitPacket init;
    init.id = 3;
    init.steamId = SteamID(0x0110000100000001ull);
    init.name = "Bob";
    init.colour = Colour(0x10, 0x20, 0x30, 0xFF);
    init.time = 12.5f;
    init.timeStep = 2.0f;
    init.weatherSeverity = 0.25f;
    init.networkId = 0xAABBCCDDEEFF0011ull;
    init.vehicleSyncRate = 1;
    init.onFootSyncRate = 2;
    init.passengerSyncRate = 3;
    init.mountedGunSyncRate = 4;
    init.stuntPositionSyncRate = 5;

    // The name's length leaves the stream on a byte boundary: no padding.
    ExpectedBits expected;
    expected.U32(3).U64(0x0110000100000001ull).U16(3).U8('B').U8('o').U8('b').U32(0xFF102030);
    expected.F32(12.5f).F32(2.0f).F32(0.25f).U64(0xAABBCCDDEEFF0011ull);
    // The five sync rates follow as 32-bit values in declaration order: vehicle, on foot,
    // passenger, mounted gun, stunt position.
    expected.U32(1).U32(2).U32(3).U32(4).U32(5);
    EXPECT_EQ(Written(init), expected.Bytes());

    ReadStream in(expected);
    InitPacket read;
    ASSERT_TRUE(read.Deserialize(in.stream));
    EXPECT_EQ(read.name, "Bob");
    EXPECT_EQ(read.colour.ToArgb(), 0xFF102030u);
    EXPECT_EQ(read.networkId, 0xAABBCCDDEEFF0011ull);
    EXPECT_EQ(read.stuntPositionSyncRate, 5u);
}

TEST(InitPacket, NewPacketHoldsTheDefaultRates)
{
    // A default-constructed packet must carry these rates without any assignment.
    const InitPacket init;
    EXPECT_EQ(init.vehicleSyncRate, 75u);
    EXPECT_EQ(init.onFootSyncRate, 120u);
    EXPECT_EQ(init.passengerSyncRate, 1000u);
    EXPECT_EQ(init.mountedGunSyncRate, 250u);
    EXPECT_EQ(init.stuntPositionSyncRate, 350u);
}
