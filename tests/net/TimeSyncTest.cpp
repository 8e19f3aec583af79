/*
 * Checks that a TimeSync message is written as two 32-bit floats, time then timeStep, each most
 * significant byte first, and read back the same way. It also checks what a read that runs out of
 * bytes leaves behind.
 */
#include "net/ExpectedBits.h"
#include "net/packets/TimeSync.h"

#include <gtest/gtest.h>

using vesk::packets::TimeSync;
using vesk::test::ExpectedBits;
using vesk::test::ReadStream;
using vesk::test::Written;

TEST(TimeSync, TimeThenTimeStepAsBigEndianFloats)
{
    TimeSync sync;
    sync.time = 12.5f;
    sync.timeStep = -1.0f;
    EXPECT_EQ(Written(sync), (std::vector<std::uint8_t>{0x41, 0x48, 0x00, 0x00, 0xBF, 0x80, 0x00, 0x00}));

    ReadStream in(ExpectedBits().F32(23.75f).F32(2.0f));
    TimeSync read;
    EXPECT_TRUE(read.Deserialize(in.stream));
    EXPECT_EQ(read.time, 23.75f);
    EXPECT_EQ(read.timeStep, 2.0f);
}

TEST(TimeSync, ShortMessageReadsClearedFields)
{
    // The second float gets only two of its four bytes, so the read fails after time has been set
    // and timeStep is left at zero.
    ReadStream in(ExpectedBits().F32(6.0f).U16(0x3F80));
    TimeSync read;
    EXPECT_FALSE(read.Deserialize(in.stream));
    EXPECT_EQ(read.time, 6.0f);
    EXPECT_EQ(read.timeStep, 0.0f);
}
