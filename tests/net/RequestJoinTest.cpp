/*
 * Checks that RequestJoin writes and reads the exact bit layout that ExpectedBits builds by hand:
 * a 32-bit version, a 64-bit Steam id, the library's Huffman-compressed name, a 32-bit ticket
 * length, the ticket bytes on a byte boundary, and three floats for the position. Serialize output
 * is compared byte for byte, and the same bits are then fed back through Deserialize. Deserialize
 * returns false when the input ends early, and every field it did not reach keeps its default.
 * Names come from the library's own compressor, so a change in the compressed name form surfaces
 * here as a byte mismatch.
 */
#include "net/ExpectedBits.h"
#include "net/packets/RequestJoin.h"

#include "StringCompressor.h"

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::packets;
using vesk::test::BytesOf;
using vesk::test::ExpectedBits;
using vesk::test::ReadStream;

namespace
{
    constexpr std::uint64_t SomeSteamId = 76561197960287930ull;

    // The library's own form of a compressed text: its compressed bit count,
    // then the Huffman bits.
    ExpectedBits Huffman(const std::string& text)
    {
        // The compressor is reference counted; the reference is taken before Instance is used and
        // dropped afterwards so that each call stands alone.
        RakNet::StringCompressor::AddReference();
        RakNet::BitStream stream;
        RakNet::StringCompressor::Instance()->EncodeString(text.c_str(), 0, &stream, 0);
        RakNet::StringCompressor::RemoveReference();
        ExpectedBits bits;
        // Raw copies the encoder's bits unchanged, so the expected name is exactly what RakNet
        // writes, its bit count included.
        bits.Raw(stream);
        return bits;
    }

    RequestJoin Read(const ExpectedBits& wire, bool complete = true)
    {
        ReadStream in(wire);
        RequestJoin request;
        // Every read is expected to report success unless the caller passes false, so each test
        // also checks whether Deserialize saw a whole message.
        EXPECT_EQ(request.Deserialize(in.stream), complete);
        return request;
    }
}

TEST(RequestJoin, EmptyNameAndTicketByteExact)
{
    RequestJoin request;
    request.version = 31;
    request.steamId = SteamID(SomeSteamId);
    request.ticket[0] = 0xAA;
    request.ticket[1] = 0xBB;
    request.ticketLength = 2;
    request.position = Vector3(-6550, 209, -3290);

    // The empty name is a compressed bit count of 0: three 1 bits for the
    // zero bytes, then 1 and the low four bits.
    ExpectedBits wire;
    // The Align before the ticket shows that the ticket starts on a byte boundary even though the
    // name leaves the stream off the byte grid.
    wire.U32(31).U64(SomeSteamId).Bits({1, 1, 1, 1, 0, 0, 0, 0}).U32(2).Align().U8(0xAA).U8(0xBB);
    wire.F32(-6550).F32(209).F32(-3290);
    RakNet::BitStream stream;
    ASSERT_TRUE(request.Serialize(stream));
    EXPECT_EQ(BytesOf(stream), wire.Bytes());

    const RequestJoin read = Read(wire);
    EXPECT_EQ(read.version, 31);
    EXPECT_EQ(read.steamId.GetId(), SomeSteamId);
    EXPECT_EQ(read.name, "");
    EXPECT_EQ(read.ticketLength, 2u);
    EXPECT_EQ(read.ticket[1], 0xBB);
    // Bytes beyond ticketLength stay zero, so reading copies only the stated length.
    EXPECT_EQ(read.ticket[2], 0);
    EXPECT_EQ(read.position, Vector3(-6550, 209, -3290));
}

TEST(RequestJoin, TicketPaddingOnlyWhenThereIsATicket)
{
    const ExpectedBits name = Huffman("Tester");
    // Without an unaligned name, the padding the loop checks for would be zero bits and the test
    // would prove nothing.
    ASSERT_NE(name.BitCount() % 8, 0u) << "the name must leave the stream unaligned";

    for (const std::uint32_t ticketLength : {0u, 3u})
    {
        SCOPED_TRACE(ticketLength);
        RequestJoin request;
        request.version = 31;
        request.steamId = SteamID(1);
        request.name = "Tester";
        request.ticket = {1, 2, 3};
        request.ticketLength = ticketLength;
        request.position = Vector3(1, 2, 3);

        ExpectedBits wire;
        wire.U32(31).U64(1).Append(name).U32(ticketLength);
        // The pad to a byte boundary is written only when ticket bytes follow; with length 0 the
        // floats come straight after the length field.
        if (ticketLength != 0)
            wire.Align().U8(1).U8(2).U8(3);
        wire.F32(1).F32(2).F32(3);
        RakNet::BitStream stream;
        request.Serialize(stream);
        EXPECT_EQ(BytesOf(stream), wire.Bytes());

        const RequestJoin read = Read(wire);
        EXPECT_EQ(read.name, "Tester");
        EXPECT_EQ(read.ticketLength, ticketLength);
        EXPECT_EQ(read.position, Vector3(1, 2, 3));
    }
}

TEST(RequestJoin, NamesAreCutToTwentyBytes)
{
    const std::string longName = "ABCDEFGHIJKLMNOPQRSTUVWXY";
    RequestJoin request;
    request.name = longName;
    RakNet::BitStream written;
    request.Serialize(written);
    ExpectedBits cut;
    // A default request writes version 0xFFFFFFFF (the default -1 read as unsigned), id 0 and only
    // the first 20 characters of the name.
    cut.U32(0xFFFFFFFF).U64(0).Append(Huffman(longName.substr(0, 20))).U32(0).F32(0).F32(0).F32(0);
    EXPECT_EQ(BytesOf(written), cut.Bytes());

    // A client that sends all 25 bytes still gets only the first 20.
    ExpectedBits full;
    // The trailing 0xDEADBEEF sits past the end of the message; Read still expects success, so
    // extra bits after the position are ignored.
    full.U32(31).U64(2).Append(Huffman(longName)).U32(0).F32(0).F32(0).F32(0).U32(0xDEADBEEF);
    const RequestJoin read = Read(full);
    EXPECT_EQ(read.name, longName.substr(0, 20));
    EXPECT_EQ(read.position, Vector3::Zero());
}

TEST(RequestJoin, OversizedTicketIsNotKept)
{
    ExpectedBits wire;
    // The 1100 ticket bytes are all present, so only the length is oversized, not the message.
    wire.U32(31).U64(3).Bits({1, 1, 1, 1, 0, 0, 0, 0}).U32(1100).Align();
    for (int i = 0; i < 1100; ++i)
        wire.U8(0x5A);
    wire.F32(4).F32(5).F32(6);
    const RequestJoin read = Read(wire);
    EXPECT_EQ(read.ticketLength, 0u);
    // The ticket is dropped and flagged rather than truncated, and its bytes are still skipped,
    // since the position after them reads as 4, 5, 6.
    EXPECT_TRUE(read.ticketTooLong);
    EXPECT_EQ(read.ticket[0], 0);
    EXPECT_EQ(read.position, Vector3(4, 5, 6));
}

TEST(RequestJoin, ShortMessagesKeepTheDefaults)
{
    const RequestJoin empty = Read(ExpectedBits{}, false);
    EXPECT_EQ(empty.version, -1);
    EXPECT_EQ(empty.steamId.GetId(), 0u);

    ExpectedBits versionOnly;
    // The 16 bits after the version cannot hold the 64-bit Steam id, so the read stops there and
    // steamId stays 0.
    versionOnly.U32(31).U16(7);
    const RequestJoin partial = Read(versionOnly, false);
    EXPECT_EQ(partial.version, 31);
    EXPECT_EQ(partial.steamId.GetId(), 0u);
    EXPECT_EQ(partial.name, "");

    // A name bit count far beyond the message.
    ExpectedBits longName;
    // The steam id is read before the name fails, so it stays 4 while the name stays empty.
    longName.U32(31).U64(4).Bit(0).U32(0x00FFFF01).U8(0xFF);
    const RequestJoin noName = Read(longName, false);
    EXPECT_EQ(noName.steamId.GetId(), 4u);
    EXPECT_EQ(noName.name, "");

    // Ticket lengths the message cannot hold, small and hostile.
    for (const std::uint32_t length : {100u, 0x20000000u, 0xFFFFFFFFu})
    {
        SCOPED_TRACE(length);
        ExpectedBits wire;
        wire.U32(31).U64(5).Bits({1, 1, 1, 1, 0, 0, 0, 0}).U32(length).Align();
        for (int i = 0; i < 50; ++i)
            wire.U8(0x77);
        const RequestJoin read = Read(wire, false);
        EXPECT_EQ(read.steamId.GetId(), 5u);
        EXPECT_EQ(read.ticketLength, 0u);
        EXPECT_EQ(read.ticket[0], 0);
        EXPECT_EQ(read.position, Vector3::Zero());
    }
}
