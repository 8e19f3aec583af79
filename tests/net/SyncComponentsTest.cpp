/*
 * Checks the bit-level wire form of the shared sync components against streams built with
 * ExpectedBits, both when writing (through Written or BytesOf) and when reading back through
 * FieldReader or Deserialize. Fractions in [-1, 1] go as truncated u16 values, compressed vectors
 * as a float length plus three fraction directions, and quaternions must match the network
 * library's own normalised form. The readers follow one rule throughout: a field that does not fit
 * in the bits left reads as zero and ends the message. Optional parts that are marked absent leave
 * whatever the destination field already held.
 */
#include "net/ExpectedBits.h"
#include "net/packets/SyncComponents.h"
#include "net/packets/WireFormat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace vesk;
using namespace vesk::packets;
using vesk::test::BytesOf;
using vesk::test::ExpectedBits;
using vesk::test::ReadStream;
using vesk::test::Written;

namespace
{
    // Appends three floats in x, y, z order, the layout used for the position and both velocities.
    ExpectedBits& Floats(ExpectedBits& bits, float x, float y, float z) { return bits.F32(x).F32(y).F32(z); }
}

TEST(WireFormat, FractionsAreClampedAndTruncated)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each value is clamped to [-1, 1] and sent as (value + 1) / 2 * 65535, truncated: 0.6 gives
    // 0.8 * 65535 = 52428, 0.8 gives 58981.5, which truncates to 58981, and 0.0 gives 32767.5,
    // which truncates to 32767; NaN is written as if it were 0.
    const struct
    {
        float value;
        std::uint16_t wire;
    } cases[] = {
        {1.5f, 65535}, {-2.0f, 0}, {1.0f, 65535}, {-1.0f, 0}, {0.0f, 32767},
        {0.6f, 52428}, {0.8f, 58981}, {nan, 32767},
    };
    for (const auto& c : cases)
    {
        RakNet::BitStream stream;
        WriteFraction(stream, c.value);
        EXPECT_EQ(BytesOf(stream), ExpectedBits().U16(c.wire).Bytes()) << c.value;
    }

    // Reading inverts the mapping, so 65535 gives 1 and 0 gives -1, while 32767 lands just below
    // zero (32767 / 65535 * 2 - 1 is about -0.0000153), hence the tolerance on the third read.
    ExpectedBits wire;
    wire.U16(65535).U16(0).U16(32767);
    ReadStream in(wire);
    FieldReader reader(in.stream);
    EXPECT_FLOAT_EQ(ReadFraction(reader), 1.0f);
    EXPECT_FLOAT_EQ(ReadFraction(reader), -1.0f);
    EXPECT_NEAR(ReadFraction(reader), 0.0f, 1e-4f);
    // Past the end the value is cleared to 0, not to the -1 that a u16 of 0 means.
    EXPECT_FLOAT_EQ(ReadFraction(reader), 0.0f);
    // The fourth read ran past the 48 bits on the wire, and that failed read is what leaves the
    // reader exhausted.
    EXPECT_TRUE(reader.Exhausted());
}

TEST(WireFormat, CompressedVector)
{
    RakNet::BitStream stream;
    // (3, 0, 4) has length 5, so the directions 0.6, 0 and 0.8 encode as 52428, 32767 and 58981,
    // the same fractions as in the test above.
    WriteCompressedVector(stream, Vector3(3, 0, 4));
    ExpectedBits wire;
    wire.F32(5.0f).U16(52428).U16(32767).U16(58981);
    EXPECT_EQ(BytesOf(stream), wire.Bytes());

    // The decoded direction is only as fine as 16 bits per part, so the components are compared
    // with a tolerance.
    ReadStream in(wire);
    FieldReader reader(in.stream);
    const Vector3 read = ReadCompressedVector(reader);
    EXPECT_NEAR(read.x(), 3.0f, 1e-3f);
    EXPECT_NEAR(read.y(), 0.0f, 1e-3f);
    EXPECT_NEAR(read.z(), 4.0f, 1e-3f);
    // Consuming exactly the 80 bits that were written is no overrun, so the reader is not
    // exhausted; exhaustion marks a read that did not fit.
    EXPECT_FALSE(reader.Exhausted());

    // A length at or below the threshold carries no direction.
    for (float tiny : {0.0f, 0.00001f})
    {
        // The trailing 65535 sits where a direction would be; reading it afterwards proves that
        // only the length was consumed, for both 0 and 0.00001.
        ExpectedBits only;
        only.F32(tiny).U16(65535);
        ReadStream tinyIn(only);
        FieldReader tinyReader(tinyIn.stream);
        EXPECT_EQ(ReadCompressedVector(tinyReader), Vector3::Zero());
        EXPECT_EQ(tinyReader.Read<std::uint16_t>(), 65535) << "the direction must not have been read";
    }
}

// Clients decode what the network library writes: for any rotation that is a
// rotation, the bytes must be the library's own.
TEST(WireFormat, NormalisedQuaternionIsTheLibrarysForEveryRotation)
{
    // A fixed seed makes the million rotations the same on every run, so any failure can be
    // reproduced.
    std::mt19937 generator(20261215u);
    // Four independent normal samples, once normalised, are spread uniformly over the unit
    // quaternions.
    std::normal_distribution<float> normal;
    int differing = 0;
    for (int i = 0; i < 1000000; ++i)
    {
        Eigen::Quaternionf angle(normal(generator), normal(generator), normal(generator), normal(generator));
        angle.normalize();
        RakNet::BitStream ours, library;
        WriteNormalisedQuaternion(ours, angle);
        library.WriteNormQuat(angle.w(), angle.x(), angle.y(), angle.z());
        // Only the first five mismatches are printed, so a systematic difference cannot flood the
        // log, while the count still covers all of them.
        if (BytesOf(ours) != BytesOf(library) && ++differing <= 5)
            ADD_FAILURE() << "w " << angle.w() << " x " << angle.x() << " y " << angle.y() << " z " << angle.z();
    }
    EXPECT_EQ(differing, 0);
}

TEST(WireFormat, NormalisedQuaternionBoundsAndInvalidParts)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // Expected layout: four sign bits in w, x, y, z order, then three u16 parts for x, y and z,
    // each |component| * 65535 clamped to 65535 and truncated (0.5 gives 32767, 0.25 gives 16383).
    // Negative zero sets no sign bit, infinities clamp like values above one, and NaN gives a
    // clear sign bit and a part of 0.
    const struct
    {
        const char* name;
        Eigen::Quaternionf angle;
        bool signs[4];
        std::uint16_t parts[3];
    } cases[] = {
        {"identity", Eigen::Quaternionf(1.0f, 0.0f, 0.0f, 0.0f), {false, false, false, false}, {0, 0, 0}},
        {"whole parts", Eigen::Quaternionf(0.0f, -1.0f, 1.0f, -0.0f), {false, true, false, false}, {65535, 65535, 0}},
        {"half", Eigen::Quaternionf(0.5f, 0.5f, -0.5f, 0.5f), {false, false, true, false}, {32767, 32767, 32767}},
        {"above one", Eigen::Quaternionf(-2.0f, 1.5f, -3.0f, 0.0f), {true, false, true, false}, {65535, 65535, 0}},
        {"infinite", Eigen::Quaternionf(0.0f, infinity, -infinity, 0.0f), {false, false, true, false},
            {65535, 65535, 0}},
        {"NaN", Eigen::Quaternionf(nan, nan, 0.25f, nan), {false, false, false, false}, {0, 16383, 0}},
    };
    for (const auto& c : cases)
    {
        RakNet::BitStream stream;
        WriteNormalisedQuaternion(stream, c.angle);
        ExpectedBits wire;
        for (bool sign : c.signs)
            wire.Bit(sign);
        for (std::uint16_t part : c.parts)
            wire.U16(part);
        EXPECT_EQ(BytesOf(stream), wire.Bytes()) << c.name;
    }
}

TEST(WireFormat, FieldThatDoesNotFitEndsTheMessage)
{
    // 12 bits: a u16 does not fit, and the 4 bits left must not be read as
    // the next, smaller fields.
    ExpectedBits wire;
    wire.U8(0xAB).Bits({1, 1, 1, 1});
    ReadStream in(wire);
    FieldReader reader(in.stream);
    EXPECT_EQ(reader.Read<std::uint8_t>(), 0xAB);
    // The u16 does not fit in the 4 bits left, so it reads as 0 and exhausts the reader; after
    // that even a single bit, which would fit, reads as false.
    EXPECT_EQ(reader.Read<std::uint16_t>(), 0);
    EXPECT_TRUE(reader.Exhausted());
    EXPECT_FALSE(reader.ReadBit());
    // The failed read moves the offset to the end of the data, so anything else reading this
    // stream finds nothing left.
    EXPECT_EQ(in.stream.GetReadOffset(), in.stream.GetNumberOfBitsUsed());
}

TEST(TransformComponent, OnlyRotation)
{
    TransformComponent transform;
    transform.rotation = Eigen::Quaternionf(0.5f, 0.5f, -0.5f, 0.5f); // w, x, y, z
    // Bits 0, 0, 1; f32 x, y, z, w; bits 0, 0.
    const std::vector<std::uint8_t> wire = {0x27, 0xE0, 0x00, 0x00, 0x17, 0xE0, 0x00, 0x00, 0x07,
                                            0xE0, 0x00, 0x00, 0x07, 0xE0, 0x00, 0x00, 0x00};
    EXPECT_EQ(Written(transform), wire);

    // 133 bits: three presence bits, four 32-bit floats and the last two presence bits. The final
    // byte of the wire only pads this out, and reading must stop at bit 133.
    ReadStream in(wire, 133);
    TransformComponent read;
    ASSERT_TRUE(read.Deserialize(in.stream));
    EXPECT_FALSE(read.position);
    EXPECT_FALSE(read.camera);
    ASSERT_TRUE(read.rotation);
    // Eigen stores the coefficients as x, y, z, w, so w, x, y, z = 0.5, 0.5, -0.5, 0.5 compares as
    // (0.5, -0.5, 0.5, 0.5).
    EXPECT_EQ(read.rotation->coeffs(), Eigen::Vector4f(0.5f, -0.5f, 0.5f, 0.5f));
    EXPECT_FALSE(read.linearVelocity);
    EXPECT_FALSE(read.angularVelocity);
    EXPECT_EQ(in.stream.GetReadOffset(), 133u);
}

// Received rotations are scaled to unit length where they are read; a
// non-finite one becomes NaN as a whole.
TEST(TransformComponent, ReadRotationIsUnitOrNaN)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Squaring 3e38 exceeds the float range, so getting 0.70710677 in both parts shows the length
    // is found without overflow. A zero rotation stays zero instead of being divided by a zero
    // length.
    const struct
    {
        const char* name;
        float w, x, y, z;
        Eigen::Vector4f expected; // x, y, z, w
    } cases[] = {
        {"unit_kept", 0.5f, 0.5f, -0.5f, 0.5f, {0.5f, -0.5f, 0.5f, 0.5f}},
        {"huge", 1e9f, 0, 0, 0, {0, 0, 0, 1}},
        {"largest_floats", 3e38f, 3e38f, 0, 0, {0.70710677f, 0, 0, 0.70710677f}},
        {"long", 0, 0, 0, -2, {0, 0, -1, 0}},
        {"short", 0, 0, 0.25f, 0, {0, 1, 0, 0}},
        {"zero_kept", 0, 0, 0, 0, {0, 0, 0, 0}},
        {"infinite", 1, inf, 0, 0, {nan, nan, nan, nan}},
        {"nan", nan, 0, 0, 1, {nan, nan, nan, nan}},
    };
    for (const auto& c : cases)
    {
        // Each case is written and read back on one stream; the writer sends the four floats as
        // given (see EveryPartInOrder), so any scaling seen here is done by the reader.
        TransformComponent sent;
        sent.rotation = Eigen::Quaternionf(c.w, c.x, c.y, c.z);
        RakNet::BitStream stream;
        sent.Write(stream);
        TransformComponent read;
        ASSERT_TRUE(read.Deserialize(stream)) << c.name;
        ASSERT_TRUE(read.rotation) << c.name;
        for (int i = 0; i < 4; ++i)
        {
            // NaN never compares equal to anything, so those components are checked with isnan.
            if (std::isnan(c.expected[i]))
                EXPECT_TRUE(std::isnan(read.rotation->coeffs()[i])) << c.name << " " << i;
            else
                EXPECT_FLOAT_EQ(read.rotation->coeffs()[i], c.expected[i]) << c.name << " " << i;
        }
    }
}

TEST(TransformComponent, EveryPartInOrder)
{
    TransformComponent transform;
    transform.position = Vector3(1, 2, 3);
    transform.camera = TransformComponent::Camera{Vector3(3, 0, 4), true};
    transform.rotation = Eigen::Quaternionf(4, 5, 6, 7);
    transform.linearVelocity = Vector3(8, 9, 10);
    transform.angularVelocity = Vector3(11, 12, 13);

    // Order on the wire: position, camera, rotation, linear velocity, angular velocity, each
    // behind a presence bit. The camera is a compressed vector followed by its streaming bit, and
    // the rotation floats go x, y, z, w.
    ExpectedBits wire;
    Floats(wire.Bit(1), 1, 2, 3);
    wire.Bit(1).F32(5.0f).U16(52428).U16(32767).U16(58981).Bit(1);
    wire.Bit(1).F32(5).F32(6).F32(7).F32(4);
    Floats(wire.Bit(1), 8, 9, 10);
    Floats(wire.Bit(1), 11, 12, 13);
    EXPECT_EQ(Written(transform), wire.Bytes());

    ReadStream in(wire);
    TransformComponent read;
    read.Deserialize(in.stream);
    EXPECT_EQ(read.position, Vector3(1, 2, 3));
    ASSERT_TRUE(read.camera);
    EXPECT_NEAR((read.camera->position - Vector3(3, 0, 4)).norm(), 0.0f, 1e-3f);
    EXPECT_TRUE(read.camera->streaming);
    // Scaled to unit length as it is read.
    EXPECT_TRUE(read.rotation->coeffs().isApprox(Eigen::Vector4f(5, 6, 7, 4) / std::sqrt(126.0f)));
    EXPECT_EQ(read.linearVelocity, Vector3(8, 9, 10));
    EXPECT_EQ(read.angularVelocity, Vector3(11, 12, 13));
}

TEST(TransformComponent, ZeroCameraSendsOnlyItsLength)
{
    TransformComponent transform;
    transform.camera = TransformComponent::Camera{Vector3::Zero(), true};
    ExpectedBits wire;
    // Position bit 0, camera bit 1, a zero length, the streaming bit, then three clear presence
    // bits; a zero length sends no direction u16 values.
    wire.Bits({0, 1}).F32(0.0f).Bit(1).Bits({0, 0, 0});
    EXPECT_EQ(Written(transform), wire.Bytes());

    ReadStream in(wire);
    TransformComponent read;
    read.Deserialize(in.stream);
    ASSERT_TRUE(read.camera);
    EXPECT_EQ(read.camera->position, Vector3::Zero());
    EXPECT_TRUE(read.camera->streaming);
    // The reader consumed exactly the bits written, so it also skipped the direction.
    EXPECT_EQ(in.stream.GetReadOffset(), wire.BitCount());
}

TEST(TransformComponent, AbsentPartKeepsWhatTheFieldHeld)
{
    TransformComponent read;
    read.position = Vector3(7, 7, 7);
    ExpectedBits wire;
    // Only linear velocity is present; the clear position bit must leave the 7, 7, 7 already held
    // rather than clearing it.
    wire.Bits({0, 0, 0, 1}).F32(1).F32(2).F32(3).Bit(0);
    ReadStream in(wire);
    read.Deserialize(in.stream);
    EXPECT_EQ(read.position, Vector3(7, 7, 7));
    EXPECT_EQ(read.linearVelocity, Vector3(1, 2, 3));
}

TEST(TransformComponent, CutShort)
{
    // Position present but only x sent: the part is there with the rest
    // cleared; the presence bits after the end count as 0.
    ExpectedBits wire;
    // After x only 16 bits remain, too few for y, so y and z read as 0 and the 0xFFFF is not taken
    // as set presence bits.
    wire.Bit(1).F32(9).U16(0xFFFF);
    ReadStream in(wire);
    TransformComponent read;
    // Deserialize still reports success for a transform cut short.
    EXPECT_TRUE(read.Deserialize(in.stream));
    EXPECT_EQ(read.position, Vector3(9, 0, 0));
    EXPECT_FALSE(read.camera);
    EXPECT_FALSE(read.rotation);
    EXPECT_FALSE(read.linearVelocity);
    EXPECT_FALSE(read.angularVelocity);
}

TEST(KeyComponent, OnlyNonZeroEntriesAfterPadding)
{
    KeyComponent keys;
    keys.values[200] = 0xBEEF;
    keys.values[7] = 0x0102;

    // Three bits before the table show the padding and the back-patched count
    // landing on the byte after it.
    RakNet::BitStream stream;
    stream.Write(true);
    stream.Write(false);
    stream.Write(true);
    keys.Write(stream);
    stream.Write(true);
    ExpectedBits wire;
    // Write aligns to the next byte and writes a count, then an index u8 and a value u16 for each
    // non-zero entry in ascending index order. So index 7 comes before 200 even though 200 was set
    // first, and the final bit follows the table directly.
    wire.Bits({1, 0, 1}).Align().U8(2).U8(7).U16(0x0102).U8(200).U16(0xBEEF).Bit(1);
    EXPECT_EQ(BytesOf(stream), wire.Bytes());
    EXPECT_EQ(stream.GetNumberOfBitsUsed(), wire.BitCount());

    // An all-zero table is just the count byte 0.
    EXPECT_EQ(Written(KeyComponent()), ExpectedBits().U8(0).Bytes());

    KeyComponent full;
    full.values.fill(1);
    const auto bytes = Written(full);
    // With all 255 entries non-zero the output is one count byte plus 3 bytes per entry, 766
    // bytes, and the last entry starts at byte 1 + 254 * 3 = 763 with index 254.
    ASSERT_EQ(bytes.size(), 1u + 255 * 3);
    EXPECT_EQ(bytes[0], 255);
    EXPECT_EQ(bytes[1 + 254 * 3], 254);
}

TEST(KeyComponent, ReaderSetsOnlyTheEntriesItReads)
{
    KeyComponent read;
    read.values[1] = 11;
    read.values[7] = 77;
    ExpectedBits wire;
    // Index 255 names no entry; the count promises one more entry than sent.
    wire.Bit(1).Align().U8(4).U8(7).U16(700).U8(255).U16(5).U8(3).U16(300);
    ReadStream in(wire);
    FieldReader reader(in.stream);
    // Skipping one bit first makes the reader apply the table's own alignment.
    reader.ReadBit();
    // The value after index 255 is still consumed, so index 3 lands correctly; the fourth promised
    // entry does not fit and exhausts the reader.
    read.Read(reader);
    EXPECT_TRUE(reader.Exhausted());
    // Entry 1 keeps its 11 because only entries present on the wire are overwritten.
    EXPECT_EQ(read.values[1], 11);
    EXPECT_EQ(read.values[7], 700);
    EXPECT_EQ(read.values[3], 300);
    for (std::size_t i = 0; i < KeyComponent::KeyCount; ++i)
        if (i != 1 && i != 3 && i != 7)
            EXPECT_EQ(read.values[i], 0) << i;
}

TEST(AimWeaponAnimation, WireForms)
{
    AimComponent aim;
    aim.vehicleId = 0x01020304;
    aim.offset = Vector3(1.5f, -2, 3);
    ExpectedBits aimWire;
    // Aim: three presence bits, each followed by a u32 id when set (player, vehicle, static
    // object), then the offset as three floats, which are written even when zero.
    aimWire.Bits({0, 1}).U32(0x01020304).Bit(0).F32(1.5f).F32(-2).F32(3);
    EXPECT_EQ(Written(aim), aimWire.Bytes());

    AimComponent allTargets;
    allTargets.playerId = 1;
    allTargets.vehicleId = 2;
    allTargets.staticObjectId = 3;
    ExpectedBits allWire;
    allWire.Bit(1).U32(1).Bit(1).U32(2).Bit(1).U32(3).F32(0).F32(0).F32(0);
    EXPECT_EQ(Written(allTargets), allWire.Bytes());

    WeaponComponent weapon;
    weapon.slot = 4;
    weapon.clipAmmo = 30;
    weapon.reserveAmmo = 1234;
    ExpectedBits weaponWire;
    // Weapon: the slot as a bit plus u8, the weapon id as a bit plus u16 (absent here), then clip
    // and reserve ammo, each as a bit plus u16.
    weaponWire.Bit(1).U8(4).Bit(0).Bit(1).U16(30).Bit(1).U16(1234);
    EXPECT_EQ(Written(weapon), weaponWire.Bytes());

    AnimationComponent animation;
    animation.values = {0x7FC00001, 0xDEADBEEF};
    // Animation values go as two raw 32-bit words with no presence bits.
    EXPECT_EQ(Written(animation), ExpectedBits().U32(0x7FC00001).U32(0xDEADBEEF).Bytes());

    ReadStream aimIn(aimWire);
    AimComponent aimRead;
    EXPECT_TRUE(aimRead.Deserialize(aimIn.stream));
    EXPECT_FALSE(aimRead.playerId);
    EXPECT_EQ(aimRead.vehicleId, 0x01020304u);
    EXPECT_FALSE(aimRead.staticObjectId);
    EXPECT_EQ(aimRead.offset, Vector3(1.5f, -2, 3));

    ReadStream weaponIn(weaponWire);
    WeaponComponent weaponRead;
    EXPECT_TRUE(weaponRead.Deserialize(weaponIn.stream));
    EXPECT_EQ(weaponRead.slot, 4);
    EXPECT_FALSE(weaponRead.weaponId);
    EXPECT_EQ(weaponRead.clipAmmo, 30);
    EXPECT_EQ(weaponRead.reserveAmmo, 1234);

    // Cut inside the second value: it stays cleared.
    ExpectedBits animationWire;
    // Only 16 of the second word's 32 bits are present, so it reads as 0 instead of keeping the 6
    // set beforehand, while Deserialize still reports true.
    animationWire.U32(0xDEADBEEF).U16(0x1234);
    ReadStream animationIn(animationWire);
    AnimationComponent animationRead;
    animationRead.values = {5, 6};
    EXPECT_TRUE(animationRead.Deserialize(animationIn.stream));
    EXPECT_EQ(animationRead.values[0], 0xDEADBEEF);
    EXPECT_EQ(animationRead.values[1], 0u);
}
