/*
 * Checks whole sync packets byte for byte: each starts with its id byte, then an optional u32
 * player id when hasPlayerId is set, then a body built from the components tested elsewhere, in an
 * order that differs per packet. ReadBack round-trips each expected stream, requiring that all of
 * it is consumed and that writing again reproduces it. The reader tests show two rules. A field
 * that no longer fits is cleared along with everything after it, and Deserialize returns false.
 * The caller must say which player-id form is being read.
 */
#include "net/ExpectedBits.h"
#include "net/packets/SyncPackets.h"

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::packets;
using vesk::test::BytesOf;
using vesk::test::ExpectedBits;
using vesk::test::ReadStream;
using vesk::test::Written;

namespace
{
    // Reads the bytes into a fresh packet, checks that writing it again gives
    // the same bytes, and hands it back.
    template <class P>
    P ReadBack(const ExpectedBits& wire, bool hasPlayerId = false)
    {
        ReadStream in(wire);
        P packet;
        // Nothing on the wire shows whether a player id follows the id byte, so the caller sets
        // the form before reading.
        packet.hasPlayerId = hasPlayerId;
        EXPECT_TRUE(packet.Deserialize(in.stream));
        EXPECT_EQ(in.stream.GetReadOffset(), wire.BitCount());
        // Rewriting the decoded packet must give back the input bytes, which catches a field that
        // is read but not written, or written but not read.
        EXPECT_EQ(Written(packet), wire.Bytes());
        return packet;
    }

    // A transform with just a position, as the clients send it most often.
    TransformComponent At(float x, float y, float z)
    {
        TransformComponent transform;
        transform.position = Vector3(x, y, z);
        return transform;
    }

    ExpectedBits& AtBits(ExpectedBits& bits, float x, float y, float z)
    {
        // The position presence bit and three floats, then the other four transform presence bits
        // cleared.
        return bits.Bit(1).F32(x).F32(y).F32(z).Bits({0, 0, 0, 0});
    }

    AimComponent AimAtPlayer(std::uint32_t id)
    {
        AimComponent aim;
        aim.playerId = id;
        aim.offset = Vector3(0.25f, 0.5f, 0.75f);
        return aim;
    }

    void ExpectRecord(const RelayRecord& record, const RelayRecord& expected)
    {
        EXPECT_EQ(record.tag, expected.tag);
        EXPECT_EQ(record.a, expected.a);
        EXPECT_EQ(record.b, expected.b);
        EXPECT_EQ(record.c, expected.c);
        EXPECT_EQ(record.d, expected.d);
    }

    ExpectedBits& AimAtPlayerBits(ExpectedBits& bits, std::uint32_t id)
    {
        // Player id present, vehicle and static object ids absent, then the fixed offset
        // AimAtPlayer uses.
        return bits.Bit(1).U32(id).Bits({0, 0}).F32(0.25f).F32(0.5f).F32(0.75f);
    }
}

TEST(SyncPackets, NewBodiesNameNothing)
{
    VehicleSync vehicle;
    // A new body holds all-ones ids and seat 255, while a reader that runs out clears fields to 0
    // instead (see ReadersStopAtTheEnd).
    EXPECT_EQ(vehicle.playerId, 0xFFFFFFFFu);
    EXPECT_EQ(vehicle.body.vehicleId, 0xFFFFFFFFu);
    EXPECT_EQ(vehicle.body.seat, 255);
    EXPECT_FALSE(vehicle.body.relayList);
    EXPECT_FALSE(vehicle.body.transform.position);
    EXPECT_EQ(MountedGunSync().body.vehicleId, 0xFFFFFFFFu);
    EXPECT_EQ(StuntPosSyncPacket().body.seat, 255);
    EXPECT_FALSE(OnFootSyncPacket().body.weapon.slot);
}

TEST(SyncPackets, VehicleSyncWithoutRelayListHasNoCountByte)
{
    VehicleSync packet;
    packet.body.vehicleId = 0x0A0B0C0D;
    packet.body.seat = 0;
    packet.body.transform = At(1, 2, 3);
    packet.body.vehicleHealth = 850.5f;
    packet.body.keys.values[7] = 1;
    packet.body.playerHealth = 1.0f;

    ExpectedBits wire;
    // Id byte, vehicle id and seat, with no player id because hasPlayerId is false; then the
    // transform, the vehicle health float and the keys.
    wire.U8(134).U32(0x0A0B0C0D).U8(0);
    AtBits(wire, 1, 2, 3).F32(850.5f).Align().U8(1).U8(7).U16(1);
    // A clear bit for the absent relay list with no count byte, then the player health fraction,
    // where 1.0 encodes as 65535.
    wire.Bit(0).U16(65535);
    EXPECT_EQ(Written(packet), wire.Bytes());
    const VehicleSync read = ReadBack<VehicleSync>(wire);
    EXPECT_FALSE(read.body.relayList);
    EXPECT_FLOAT_EQ(read.body.playerHealth, 1.0f);
}

TEST(SyncPackets, VehicleSyncRelayListOrder)
{
    VehicleSync packet;
    packet.hasPlayerId = true;
    packet.playerId = 42;
    packet.body.relayList = std::vector<RelayRecord>{{9, 1.0f, 2.0f, 3.0f, 4.0f}};
    packet.body.playerHealth = -1.0f;

    // Each record goes as byte, d, a, b, c.
    ExpectedBits wire;
    // The player id 42 follows the id byte because hasPlayerId is set; the default vehicle id and
    // seat go out as all ones and 255, and the empty key table is the aligned count 0.
    wire.U8(134).U32(42).U32(0xFFFFFFFF).U8(255).Bits({0, 0, 0, 0, 0}).F32(0).Align().U8(0);
    // A player health of -1.0 encodes as 0.
    wire.Bit(1).U8(1).U8(9).F32(4.0f).F32(1.0f).F32(2.0f).F32(3.0f).U16(0);
    EXPECT_EQ(Written(packet), wire.Bytes());

    const VehicleSync read = ReadBack<VehicleSync>(wire, true);
    EXPECT_EQ(read.playerId, 42u);
    ASSERT_TRUE(read.body.relayList);
    ASSERT_EQ(read.body.relayList->size(), 1u);
    ExpectRecord(read.body.relayList->front(), {9, 1.0f, 2.0f, 3.0f, 4.0f});

    // An empty list that was sent stays sent: bit 1 and a count of 0.
    VehicleSync empty;
    empty.body.relayList.emplace();
    ExpectedBits emptyWire;
    emptyWire.U8(134).U32(0xFFFFFFFF).U8(255).Bits({0, 0, 0, 0, 0}).F32(0).Align().U8(0);
    // The default player health of 0 encodes as 32767.
    emptyWire.Bit(1).U8(0).U16(32767);
    EXPECT_EQ(Written(empty), emptyWire.Bytes());
}

TEST(SyncPackets, VehicleSyncRelayCountBeyondTheData)
{
    ExpectedBits wire;
    // Vehicle id 5, seat 1, no transform parts, vehicle health 100 and an empty key table.
    wire.U8(134).U32(5).U8(1).Bits({0, 0, 0, 0, 0}).F32(100).Align().U8(0);
    // The count promises 255 records, but the data holds only the first record's tag, d and a.
    wire.Bit(1).U8(255).U8(9).F32(4.0f).F32(1.0f);
    ReadStream in(wire);
    VehicleSync read;
    // Deserialize returns false, yet keeps every field it read before the data ran out.
    EXPECT_FALSE(read.Deserialize(in.stream));
    EXPECT_EQ(read.body.vehicleId, 5u);
    EXPECT_EQ(read.body.vehicleHealth, 100.0f);
    ASSERT_TRUE(read.body.relayList);
    // The list is still sized to the promised count, and the unread records are left empty.
    ASSERT_EQ(read.body.relayList->size(), 255u);
    // The first record lost its last two floats.
    ExpectRecord(read.body.relayList->front(), {9, 1.0f, 0.0f, 0.0f, 4.0f});
    for (std::size_t i = 1; i < read.body.relayList->size(); ++i)
    {
        SCOPED_TRACE(i);
        ExpectRecord((*read.body.relayList)[i], {});
    }
    // The player health after the list is cleared to 0, not decoded from missing bits, which for a
    // u16 of 0 would give -1.
    EXPECT_EQ(read.body.playerHealth, 0.0f);
    EXPECT_EQ(in.stream.GetReadOffset(), wire.BitCount());
}

TEST(SyncPackets, OnFootSyncInBothPlayerIdForms)
{
    OnFootSyncPacket packet;
    packet.body.transform = At(-6550, 209, -3290);
    packet.body.parachuting = true;
    packet.body.health = 100;
    packet.body.keys.values[200] = 3;
    packet.body.aim = AimAtPlayer(8);
    packet.body.weapon.slot = 2;
    packet.body.animation.values = {1, 2};
    packet.body.clientPatch = true;

    // Shared body layout: transform, parachuting bit, health float, keys, aim, the weapon with
    // only the slot present, two animation words and the client patch bit.
    auto body = [](ExpectedBits& bits) -> ExpectedBits& {
        AtBits(bits, -6550, 209, -3290).Bit(1).F32(100).Align().U8(1).U8(200).U16(3);
        AimAtPlayerBits(bits, 8).Bit(1).U8(2).Bits({0, 0, 0}).U32(1).U32(2).Bit(1);
        return bits;
    };
    ExpectedBits clientForm;
    body(clientForm.U8(135));
    ExpectedBits relayForm;
    body(relayForm.U8(135).U32(0x00000011));

    EXPECT_EQ(Written(packet), clientForm.Bytes());
    packet.hasPlayerId = true;
    packet.playerId = 0x11;
    EXPECT_EQ(Written(packet), relayForm.Bytes());
    // The two forms differ only by the 32-bit player id after the id byte.
    EXPECT_EQ(relayForm.BitCount(), clientForm.BitCount() + 32);

    for (const bool withId : {false, true})
    {
        SCOPED_TRACE(withId ? "relay form" : "client form");
        const OnFootSyncPacket read = ReadBack<OnFootSyncPacket>(withId ? relayForm : clientForm, withId);
        // With no player id on the wire the field keeps the new-body value 0xFFFFFFFF.
        EXPECT_EQ(read.playerId, withId ? 0x11u : 0xFFFFFFFFu);
        EXPECT_EQ(read.body.transform.position, Vector3(-6550, 209, -3290));
        EXPECT_TRUE(read.body.parachuting);
        EXPECT_EQ(read.body.health, 100.0f);
        EXPECT_EQ(read.body.keys.values[200], 3);
        EXPECT_EQ(read.body.aim.playerId, 8u);
        EXPECT_EQ(read.body.weapon.slot, 2);
        EXPECT_EQ(read.body.animation.values[1], 2u);
        EXPECT_TRUE(read.body.clientPatch);
    }

    // Read with the wrong form, the fields shift: the caller must know.
    ReadStream in(relayForm);
    OnFootSyncPacket misread;
    misread.Deserialize(in.stream);
    // Reading the relay form as the client form takes the player id's 32 bits as transform bits,
    // so the position no longer matches.
    EXPECT_NE(misread.body.transform.position, Vector3(-6550, 209, -3290));

    // With the id byte already consumed the reader starts at the player id.
    ReadStream afterId(relayForm);
    afterId.stream.IgnoreBits(8);
    OnFootSyncPacket rest;
    rest.hasPlayerId = true;
    // idAlreadyRead makes the reader begin at the player id, for a stream whose id byte was
    // already consumed, here by IgnoreBits(8).
    rest.idAlreadyRead = true;
    EXPECT_TRUE(rest.Deserialize(afterId.stream));
    EXPECT_EQ(rest.playerId, 0x11u);
    EXPECT_EQ(rest.body.transform.position, Vector3(-6550, 209, -3290));
}

TEST(SyncPackets, PassengerHealthFractions)
{
    const struct
    {
        float health;
        std::uint16_t wire;
    } cases[] = {{1.5f, 65535}, {-2.0f, 0}, {0.0f, 32767}, {0.6f, 52428}};
    for (const auto& c : cases)
    {
        PassengerSync packet;
        packet.body.vehicleId = 3;
        packet.body.seat = 2;
        packet.body.health = c.health;
        ExpectedBits wire;
        // Id byte, vehicle id, seat, five clear transform presence bits, then the health u16, with
        // no keys or other components.
        wire.U8(136).U32(3).U8(2).Bits({0, 0, 0, 0, 0}).U16(c.wire);
        EXPECT_EQ(Written(packet), wire.Bytes()) << c.health;
        ReadBack<PassengerSync>(wire);
    }
}

TEST(SyncPackets, MountedGunAimBeforeKeys)
{
    MountedGunSync packet;
    packet.body.vehicleId = 77;
    packet.body.seat = 4;
    packet.body.transform = At(5, 6, 7);
    packet.body.aim = AimAtPlayer(1);
    packet.body.keys.values[0] = 0xFFFF;
    packet.body.health = 0.8f;

    ExpectedBits wire;
    wire.U8(137).U32(77).U8(4);
    AtBits(wire, 5, 6, 7);
    // Aim comes before the keys here, the reverse of the on-foot order, and the health is a
    // fraction, where 0.8 gives 58981.
    AimAtPlayerBits(wire, 1).Align().U8(1).U8(0).U16(0xFFFF).U16(58981);
    EXPECT_EQ(Written(packet), wire.Bytes());
    const MountedGunSync read = ReadBack<MountedGunSync>(wire);
    EXPECT_EQ(read.body.keys.values[0], 0xFFFF);
    // 0.8 does not survive the u16 exactly, so it is compared with a tolerance.
    EXPECT_NEAR(read.body.health, 0.8f, 1e-4f);
}

TEST(SyncPackets, StuntPositionFieldOrder)
{
    StuntPosSyncPacket packet;
    packet.body.vehicleId = 12;
    packet.body.seat = 1;
    packet.body.transform = At(0, 1, 0);
    packet.body.health = 50;
    packet.body.aim = AimAtPlayer(2);
    packet.body.weapon.weaponId = 66;
    packet.body.animation.values = {0x3F800000, 0};

    ExpectedBits wire;
    wire.U8(138).U32(12).U8(1);
    // Health goes as a full float before the keys, and the empty key table is the aligned count 0.
    AtBits(wire, 0, 1, 0).F32(50).Align().U8(0);
    // Weapon: slot absent, weapon id present as 66, both ammo fields absent; then the two
    // animation words.
    AimAtPlayerBits(wire, 2).Bits({0, 1}).U16(66).Bits({0, 0}).U32(0x3F800000).U32(0);
    EXPECT_EQ(Written(packet), wire.Bytes());
    const StuntPosSyncPacket read = ReadBack<StuntPosSyncPacket>(wire);
    EXPECT_EQ(read.body.weapon.weaponId, 66);
    // Only the weapon id was on the wire, so the slot optional stays empty.
    EXPECT_FALSE(read.body.weapon.slot);
}

TEST(SyncPackets, ReadersStopAtTheEnd)
{
    // Just the id byte: everything stays as a new body has it or cleared.
    const ExpectedBits onlyId = ExpectedBits().U8(135);
    ReadStream in(onlyId);
    OnFootSyncPacket onFoot;
    // Nothing follows the id byte, so the first body field does not fit and Deserialize returns
    // false.
    EXPECT_FALSE(onFoot.Deserialize(in.stream));
    EXPECT_FALSE(onFoot.body.transform.position);
    EXPECT_EQ(onFoot.body.health, 0.0f);
    EXPECT_FALSE(onFoot.body.clientPatch);

    // Health cut after 10 bits: it and everything after it stay cleared, even
    // the last bit that would have fitted in what was left.
    ExpectedBits cut;
    // Id byte, five clear transform bits, parachuting set, then only 10 bits where the 32-bit
    // health belongs.
    cut.U8(135).Bits({0, 0, 0, 0, 0}).Bit(1).Unsigned(0x3FF, 10);
    ReadStream cutIn(cut);
    OnFootSyncPacket cutRead;
    EXPECT_FALSE(cutRead.Deserialize(cutIn.stream));
    // Parachuting was read before the cut, so it keeps its value.
    EXPECT_TRUE(cutRead.body.parachuting);
    EXPECT_EQ(cutRead.body.health, 0.0f);
    EXPECT_FALSE(cutRead.body.aim.playerId);
    // The client patch is a single bit that would fit in the 10 bits left, but reading stopped at
    // the health.
    EXPECT_FALSE(cutRead.body.clientPatch);

    // A passenger sync whose seat is missing keeps the vehicle id.
    ExpectedBits noSeat;
    noSeat.U8(136).U32(6);
    ReadStream noSeatIn(noSeat);
    PassengerSync passenger;
    EXPECT_FALSE(passenger.Deserialize(noSeatIn.stream));
    EXPECT_EQ(passenger.body.vehicleId, 6u);
    // The seat reads as 0, not the new-body 255: a field that does not fit is cleared rather than
    // left at its default.
    EXPECT_EQ(passenger.body.seat, 0);
    EXPECT_EQ(passenger.body.health, 0.0f);

    ReadStream empty(ExpectedBits{});
    VehicleSync vehicle;
    EXPECT_FALSE(vehicle.Deserialize(empty.stream));
    // An empty stream clears even the vehicle id to 0, where a new body holds 0xFFFFFFFF.
    EXPECT_EQ(vehicle.body.vehicleId, 0u);
    EXPECT_FALSE(vehicle.body.relayList);
}
