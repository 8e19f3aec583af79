#include "net/ExpectedBits.h"
#include "net/packets/EntityPackets.h"
#include "net/packets/VehiclePackets.h"
#include "shared/VehicleTables.h"

#include "StringCompressor.h"

#include <gtest/gtest.h>

#include <set>

using namespace vesk;
using namespace vesk::packets;
using vesk::test::ExpectedBits;
using vesk::test::ReadStream;
using vesk::test::Written;

namespace
{
    constexpr uint64_t NetworkId = 0x0102030405060708ull;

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

    CheckpointSpawnPacket CheckpointAt123()
    {
        CheckpointSpawnPacket packet;
        packet.networkId = NetworkId;
        packet.info.id = 4;
        packet.info.position = Vector3(1.0f, 2.0f, 3.0f);
        packet.info.type = 17;
        packet.info.text = "";
        packet.info.createTrigger = true;
        packet.info.createCheckpoint = true;
        packet.info.createIndicator = true;
        return packet;
    }

    // An empty vehicle at rest: model 5 at (3, 0, 4), unrotated.
    SpawnVehicle EmptyVehicle()
    {
        SpawnVehicle packet;
        packet.networkId = NetworkId;
        packet.info.id = 9;
        packet.info.modelId = 5;
        packet.info.position = Vector3(3.0f, 0.0f, 4.0f);
        packet.info.angle = Eigen::Quaternionf::Identity();
        packet.info.health = 1.0f;
        packet.info.mass = 1500.0f;
        packet.info.tone1 = Colour(0x11, 0x22, 0x33, 0xFF);
        packet.info.tone2 = Colour(0x44, 0x55, 0x66, 0x80);
        return packet;
    }

    // Everything of EmptyVehicle up to the template bit.
    ExpectedBits VehicleHead()
    {
        ExpectedBits bits;
        bits.U64(NetworkId).U32(9).U32(5);
        // Length 5, then x 0.6, y 0 and z 0.8 as (c + 1) * 32767.5.
        bits.F32(5.0f).U16(52428).U16(32767).U16(58981);
        // The identity: no sign bits, x, y and z 0.
        bits.Bits({0, 0, 0, 0}).U16(0).U16(0).U16(0);
        return bits;
    }

    // Everything of EmptyVehicle after the occupants.
    ExpectedBits VehicleTail()
    {
        ExpectedBits bits;
        bits.F32(1500.0f).F32(1.0f).Bit(false);
        // Zero velocities are their length alone.
        bits.F32(0.0f).F32(0.0f);
        bits.U32(0xFF112233).U32(0x80445566);
        return bits;
    }

    uint8_t TemplateIndex(const std::string& name)
    {
        // The data file's names sorted byte-wise.
        std::set<std::string> names(content::VehicleTemplateNames,
            content::VehicleTemplateNames + content::VehicleTemplateCount);
        return static_cast<uint8_t>(std::distance(names.begin(), names.find(name)));
    }
}

TEST(CheckpointSpawnPacket, PositionAndBoxTravelReversedThenTypeTextAndFlags)
{
    ExpectedBits expected;
    expected.U64(NetworkId).U32(4);
    expected.F32(3.0f).F32(2.0f).F32(1.0f);
    expected.F32(0.0f).F32(0.0f).F32(0.0f);
    expected.U8(17).U16(0).Align();
    expected.Bits({0, 1, 1, 1});
    EXPECT_EQ(Written(CheckpointAt123()), expected.Bytes());

    ReadStream in(expected);
    CheckpointSpawnPacket read;
    ASSERT_TRUE(read.Deserialize(in.stream));
    EXPECT_EQ(read.networkId, NetworkId);
    EXPECT_EQ(read.info.position, Vector3(1.0f, 2.0f, 3.0f));
    EXPECT_EQ(read.info.type, 17);
    EXPECT_TRUE(read.info.createTrigger && read.info.createCheckpoint && read.info.createIndicator);
    EXPECT_FALSE(read.info.despawnOnEnter);
}

TEST(CheckpointSpawnPacket, TextGoesUpToItsFirstZeroByteAfterPadding)
{
    CheckpointSpawnPacket packet = CheckpointAt123();
    packet.info.activationBox = Vector3(4.0f, 5.0f, 6.0f);
    packet.info.type = 44;
    packet.info.text = std::string("Go\0ne", 5);
    packet.info.despawnOnEnter = true;
    packet.info.createIndicator = false;

    ExpectedBits expected;
    expected.U64(NetworkId).U32(4).F32(3.0f).F32(2.0f).F32(1.0f).F32(6.0f).F32(5.0f).F32(4.0f);
    expected.U8(44).U16(2).Align().U8('G').U8('o').Bits({1, 1, 1, 0});
    EXPECT_EQ(Written(packet), expected.Bytes());

    ReadStream in(expected);
    CheckpointSpawnPacket read;
    ASSERT_TRUE(read.Deserialize(in.stream));
    EXPECT_EQ(read.info.text, "Go");
    EXPECT_EQ(read.info.activationBox, Vector3(4.0f, 5.0f, 6.0f));
}

TEST(EntityPackets, ACutMessageReadsAsIncomplete)
{
    const auto bytes = Written(CheckpointAt123());
    for (std::size_t cut : {std::size_t(0), std::size_t(8), bytes.size() - 1})
    {
        RakNet::BitStream in(const_cast<uint8_t*>(bytes.data()), static_cast<unsigned>(cut), false);
        CheckpointSpawnPacket read;
        EXPECT_FALSE(read.Deserialize(in)) << cut;
    }
}

TEST(StaticObjectSpawnPacket, PositionThenRotationAsWxyzThenNamesAndFixed)
{
    StaticObjectSpawnPacket packet;
    packet.networkId = NetworkId;
    packet.info.id = 2;
    packet.info.position = Vector3(1.0f, 2.0f, 3.0f);
    packet.info.model = "rock";
    packet.info.fixed = true;

    ExpectedBits expected;
    expected.U64(NetworkId).U32(2).F32(1.0f).F32(2.0f).F32(3.0f);
    expected.F32(1.0f).F32(0.0f).F32(0.0f).F32(0.0f);
    expected.U16(4).Align().U8('r').U8('o').U8('c').U8('k');
    expected.U16(0).Align().Bit(true);
    EXPECT_EQ(Written(packet), expected.Bytes());

    ReadStream in(expected);
    StaticObjectSpawnPacket read;
    ASSERT_TRUE(read.Deserialize(in.stream));
    EXPECT_EQ(read.info.model, "rock");
    EXPECT_EQ(read.info.angle.w(), 1.0f);
    EXPECT_TRUE(read.info.fixed);
}

TEST(StaticObjectTransformPacket, IsSevenFloats)
{
    StaticObjectTransformPacket packet;
    packet.position = Vector3(1.0f, 2.0f, 3.0f);
    packet.angle = Eigen::Quaternionf(0.5f, 0.1f, 0.2f, 0.3f);
    ExpectedBits expected;
    expected.F32(1.0f).F32(2.0f).F32(3.0f).F32(0.5f).F32(0.1f).F32(0.2f).F32(0.3f);
    EXPECT_EQ(Written(packet), expected.Bytes());
}

TEST(EntityIdPackets, AreTheIdAlone)
{
    DeleteVehiclePacket vehicle;
    vehicle.id = 0x01020304;
    CheckpointDespawnPacket checkpoint;
    checkpoint.id = 0x01020304;
    StaticObjectDespawnPacket object;
    object.id = 0x01020304;
    const std::vector<uint8_t> expected{1, 2, 3, 4};
    EXPECT_EQ(Written(vehicle), expected);
    EXPECT_EQ(Written(checkpoint), expected);
    EXPECT_EQ(Written(object), expected);
}

TEST(SpawnVehicle, EmptyVehicleWithoutNamesHasOneBitPerAbsentPart)
{
    ExpectedBits expected = VehicleHead();
    // No template, no decal, no occupants.
    expected.Bits({0, 0, 0});
    expected.Append(VehicleTail());
    EXPECT_EQ(Written(EmptyVehicle()), expected.Bytes());

    ReadStream in(expected);
    SpawnVehicle read;
    ASSERT_TRUE(read.Deserialize(in.stream));
    EXPECT_EQ(read.info.id, 9u);
    EXPECT_EQ(read.info.modelId, 5u);
    EXPECT_NEAR(read.info.position.x(), 3.0f, 0.001f);
    EXPECT_NEAR(read.info.position.z(), 4.0f, 0.001f);
    EXPECT_FLOAT_EQ(read.info.angle.w(), 1.0f);
    EXPECT_FALSE(read.info.templateName);
    EXPECT_TRUE(read.info.occupants.empty());
    EXPECT_EQ(read.info.linearVelocity, Vector3::Zero());
    EXPECT_EQ(read.info.tone2.ToArgb(), 0x80445566u);
}

TEST(SpawnVehicle, NamesTravelAsTableIndexOrText)
{
    struct Case
    {
        std::optional<std::string> templateName;
        std::optional<std::string> decal;
        ExpectedBits names;
    };
    const std::string first = content::TemplateTable().At(0).value();
    std::string longName;
    for (int i = 0; i < 300; ++i)
        longName += char('a' + i % 26);
    const Case cases[] = {
        // Presence, in-table, the index: 10 bits.
        {first, std::nullopt, ExpectedBits().Bits({1, 1}).U8(TemplateIndex(first)).Bit(false)},
        // An empty name counts as absent.
        {std::string(), std::string(), ExpectedBits().Bits({0, 0})},
        {std::string("not-a-template"), std::nullopt,
            ExpectedBits().Bits({1, 0}).Append(Huffman("not-a-template")).Bit(false)},
        {std::nullopt, std::string("taxi"), ExpectedBits().Bits({0, 1, 1}).U8(6)},
        // Names of any length travel whole.
        {longName, longName + "d",
            ExpectedBits().Bits({1, 0}).Append(Huffman(longName)).Bits({1, 0}).Append(Huffman(longName + "d"))},
    };
    for (const auto& c : cases)
    {
        SpawnVehicle packet = EmptyVehicle();
        packet.info.templateName = c.templateName;
        packet.info.decal = c.decal;
        ExpectedBits expected = VehicleHead();
        expected.Append(c.names).Bit(false).Append(VehicleTail());
        EXPECT_EQ(Written(packet), expected.Bytes()) << c.templateName.value_or("-");

        ReadStream in(expected);
        SpawnVehicle read;
        ASSERT_TRUE(read.Deserialize(in.stream));
        const bool templateSent = c.templateName && !c.templateName->empty();
        EXPECT_EQ(read.info.templateName, templateSent ? c.templateName : std::nullopt);
        const bool decalSent = c.decal && !c.decal->empty();
        EXPECT_EQ(read.info.decal, decalSent ? c.decal : std::nullopt);
    }
}

TEST(SpawnVehicle, OccupantsInPlayerIdOrderWithSeatAndPresenceBytes)
{
    SpawnVehicle packet = EmptyVehicle();
    packet.info.occupants[7] = {7, 51, uint8_t(2)};
    packet.info.occupants[3] = {3, 60, uint8_t(0)};

    ExpectedBits expected = VehicleHead();
    expected.Bits({0, 0, 1}).U8(2);
    expected.U32(3).U8(0).U8(1).U32(60);
    expected.U32(7).U8(2).U8(1).U32(51);
    expected.Append(VehicleTail());
    EXPECT_EQ(Written(packet), expected.Bytes());

    ReadStream in(expected);
    SpawnVehicle read;
    ASSERT_TRUE(read.Deserialize(in.stream));
    ASSERT_EQ(read.info.occupants.size(), 2u);
    EXPECT_EQ(read.info.occupants[7].seat, uint8_t(2));
    EXPECT_EQ(read.info.occupants[7].modelId, 51u);
}

TEST(SpawnVehicle, NegativeQuaternionPartsSetTheirSignBits)
{
    SpawnVehicle packet = EmptyVehicle();
    packet.info.angle = Eigen::Quaternionf(-0.5f, 0.5f, -0.5f, 0.5f);
    RakNet::BitStream stream;
    packet.Serialize(stream);

    ExpectedBits expected = VehicleHead();
    const auto head = expected.BitCount() - 4 - 48;
    ExpectedBits angle;
    angle.Bits({1, 0, 1, 0}).U16(32767).U16(32767).U16(32767);
    const auto bytes = vesk::test::BytesOf(stream);
    for (std::size_t i = 0; i < angle.BitCount(); ++i)
    {
        const std::size_t bit = head + i;
        const bool got = (bytes[bit / 8] & (0x80 >> (bit % 8))) != 0;
        const bool want = (angle.Bytes()[i / 8] & (0x80 >> (i % 8))) != 0;
        ASSERT_EQ(got, want) << i;
    }
}

TEST(SpawnVehicle, HostileInputNeverReadsPastTheEnd)
{
    // An in-table index past the template table, then the message ends.
    ExpectedBits bits = VehicleHead();
    bits.Bits({1, 1}).U8(200);
    ReadStream in(bits);
    SpawnVehicle read;
    EXPECT_FALSE(read.Deserialize(in.stream));
    EXPECT_FALSE(read.info.templateName);

    // An occupant count of 255 with no entries behind it.
    ExpectedBits many = VehicleHead();
    many.Bits({0, 0, 1}).U8(255);
    ReadStream manyIn(many);
    EXPECT_FALSE(read.Deserialize(manyIn.stream));
    EXPECT_LE(read.info.occupants.size(), 1u);
}

TEST(VehicleArguments, MissingFieldsReadAsZero)
{
    ExpectedBits full;
    full.Bit(true).U8(3);
    ReadStream in(full);
    EnterVehicleArguments entry;
    EXPECT_TRUE(entry.Deserialize(in.stream));
    EXPECT_TRUE(entry.isDriver);
    EXPECT_EQ(entry.seat, 3);

    ExpectedBits cut;
    cut.Bit(true);
    ReadStream cutIn(cut);
    EXPECT_FALSE(entry.Deserialize(cutIn.stream));
    EXPECT_TRUE(entry.isDriver);
    EXPECT_EQ(entry.seat, 0);

    RakNet::BitStream empty;
    SeatArguments seat;
    seat.seat = 9;
    EXPECT_FALSE(seat.Deserialize(empty));
    EXPECT_EQ(seat.seat, 0);
}

TEST(VehicleTables, HaveTheirSizesAndDistinctSortedNames)
{
    EXPECT_STREQ(content::VehicleModelNames[0], "NULL");
    EXPECT_EQ(content::VehicleModelMasses[0], 0);
    for (std::size_t id = 1; id < content::VehicleModelCount; ++id)
    {
        EXPECT_GE(content::VehicleModelMasses[id], 0) << id;
        EXPECT_LE(content::VehicleModelMasses[id], 100000) << id;
    }
    struct Table
    {
        const content::NameTable& table;
        std::size_t size;
        std::size_t longest;
    };
    for (const Table& t : {Table{content::TemplateTable(), 49, 16}, Table{content::DecalTable(), 7, 12}})
    {
        ASSERT_EQ(t.table.Size(), t.size);
        for (uint8_t i = 0; i < t.size; ++i)
        {
            const std::string name = t.table.At(i).value();
            EXPECT_LE(name.size(), t.longest) << name;
            EXPECT_EQ(t.table.Find(name), i) << name;
            if (i > 0)
                EXPECT_LT(t.table.At(i - 1).value(), name);
        }
        EXPECT_FALSE(t.table.At(static_cast<uint8_t>(t.size)));
        EXPECT_FALSE(t.table.Find("no such name"));
    }
}
