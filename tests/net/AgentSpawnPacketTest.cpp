/*
 * Tests the bit layout of AgentSpawnPacket. Spawn builds a packet from a case, and SpawnBits lists
 * the expected bits on its own terms. Both Written's bytes and a Deserialize round trip are
 * checked against that one list. A hand-written byte table pins the on-foot form, and streams cut
 * short must fail to read.
 */
#include "net/ExpectedBits.h"
#include "net/packets/AgentSpawnPacket.h"

#include <gtest/gtest.h>

#include <optional>

using namespace vesk;
using namespace vesk::packets;
using vesk::test::ExpectedBits;
using vesk::test::ReadStream;
using vesk::test::Written;

namespace
{
    // A vehicleId of 0xFFFFFFFF means no vehicle: SpawnBits then writes only a clear presence bit.
    struct SpawnCase
    {
        const char* what;
        uint32_t vehicleId;
        std::optional<uint8_t> seat;
        std::optional<uint8_t> extra;
    };

    AgentSpawnPacket Spawn(const SpawnCase& c)
    {
        AgentSpawnPacket packet;
        packet.modelId = 0x01020304;
        packet.position = Vector3(1.5f, -2.0f, 1000.25f);
        packet.vehicleId = c.vehicleId;
        packet.seat = c.seat;
        packet.extra = c.extra;
        return packet;
    }

    // The bits spelled out: model, x, y, z, then each optional field's bit and
    // the field.
    ExpectedBits SpawnBits(const SpawnCase& c)
    {
        ExpectedBits bits;
        bits.U32(0x01020304).F32(1.5f).F32(-2.0f).F32(1000.25f);
        // No vehicle still reads back as 0xFFFFFFFF, so the round-trip check on vehicleId holds
        // for on-foot cases too.
        bits.Bit(c.vehicleId != 0xFFFFFFFF);
        if (c.vehicleId != 0xFFFFFFFF)
            bits.U32(c.vehicleId);
        bits.Bit(c.seat.has_value());
        if (c.seat)
            bits.U8(*c.seat);
        bits.Bit(c.extra.has_value());
        if (c.extra)
            bits.U8(*c.extra);
        return bits;
    }
}

TEST(AgentSpawnPacket, OptionalFieldsFollowTheirPresenceBits)
{
    const SpawnCase cases[] = {
        {"on foot", 0xFFFFFFFF, std::nullopt, std::nullopt},
        {"in a vehicle", 0x0A0B0C0D, uint8_t{2}, std::nullopt},
        {"seat alone", 0xFFFFFFFF, uint8_t{0}, std::nullopt},
        {"extra byte", 7, std::nullopt, uint8_t{0xEE}},
    };
    for (const auto& c : cases)
    {
        const ExpectedBits expected = SpawnBits(c);
        EXPECT_EQ(Written(Spawn(c)), expected.Bytes()) << c.what;

        ReadStream in(expected);
        AgentSpawnPacket read;
        ASSERT_TRUE(read.Deserialize(in.stream)) << c.what;
        EXPECT_EQ(read.modelId, 0x01020304u) << c.what;
        EXPECT_EQ(read.position, Vector3(1.5f, -2.0f, 1000.25f)) << c.what;
        EXPECT_EQ(read.vehicleId, c.vehicleId) << c.what;
        EXPECT_EQ(read.seat, c.seat) << c.what;
        EXPECT_EQ(read.extra, c.extra) << c.what;
    }
}

TEST(AgentSpawnPacket, OnFootIsOneHundredThirtyOneBits)
{
    // u32 model, three f32, three clear bits: 17 bytes with the last padded.
    const std::vector<uint8_t> expected = {
        0x00, 0x00, 0x00, 0x33,             // model 51
        0x00, 0x00, 0x00, 0x00,             // x 0
        0x3F, 0x80, 0x00, 0x00,             // y 1
        0xC0, 0x00, 0x00, 0x00,             // z -2
        0x00,                               // no vehicle, no seat, no extra
    };
    AgentSpawnPacket packet;
    packet.modelId = 51;
    packet.position = Vector3(0.0f, 1.0f, -2.0f);
    EXPECT_EQ(Written(packet), expected);
}

// Bit offsets for the vehicle case: model 0 to 31, x 32 to 63, z ending at 127, vehicle bit 128,
// id 129 to 160, seat bit 161, seat byte 162 to 169, extra bit 170. So the cut at 40 falls in x,
// 130 in the id, 162 before the seat byte, and 170 before the last bit.
TEST(AgentSpawnPacket, ACutMessageReadsAsIncomplete)
{
    const SpawnCase inVehicle{"in a vehicle", 0x0A0B0C0D, uint8_t{2}, std::nullopt};
    const ExpectedBits whole = SpawnBits(inVehicle);
    // Cut inside the position, inside the vehicle id, before the seat byte and
    // before the last presence bit.
    for (std::size_t bits : {40u, 130u, 162u, 170u})
    {
        // The stream holds only the first bits of the message, so Deserialize runs out part way
        // through.
        ReadStream in(whole.Bytes(), bits);
        AgentSpawnPacket read;
        EXPECT_FALSE(read.Deserialize(in.stream)) << bits;
    }
}
