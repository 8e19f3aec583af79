// The RPC frame and error report byte for byte, against bytes written out by
// hand from the wire table.
#include "net/RPC3.h"
#include "net/RpcFrame.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
    using Bytes = std::vector<uint8_t>;
    using vesk::rpcs::RPC3;
    using vesk::rpcs::RpcError;
    using vesk::rpcs::RpcErrorReport;
    using vesk::rpcs::RpcFrame;

    Bytes ToBytes(const RakNet::BitStream& stream)
    {
        // Bytes used covers a partly filled last byte too, so trailing bits show up as a padded
        // final byte.
        return Bytes(stream.GetData(), stream.GetData() + stream.GetNumberOfBytesUsed());
    }

    // A stream that reads the given bytes.
    RakNet::BitStream FromBytes(Bytes& bytes)
    {
        // The stream reads the vector in place without copying, which is why the bytes are taken
        // by non-const reference and must outlive the stream.
        return RakNet::BitStream(bytes.data(), static_cast<unsigned int>(bytes.size()), false);
    }

    // The plug-in's frame for a call from an object with the given network id;
    // arguments null for a call without them.
    Bytes WrittenCall(RakNet::NetworkID networkId, uint32_t rpcId, const RakNet::BitStream* arguments)
    {
        RPC3 rpc;
        // Without this setting WriteCall refuses even a valid id, as RefusedCallsWriteNothing
        // shows.
        rpc.SetRecipientAddress(RakNet::UNASSIGNED_SYSTEM_ADDRESS, true);
        rpc.SetSourceNetworkID(networkId);
        RakNet::BitStream outer;
        if (arguments != nullptr)
            RpcFrame::WrapArguments(*arguments, outer);
        RakNet::BitStream out;
        // A null argument pointer gives call type 0 and a zero bit count, as the first case's
        // bytes show.
        EXPECT_TRUE(rpc.WriteCall(rpcId, arguments != nullptr ? &outer : nullptr, out));
        return ToBytes(out);
    }

    TEST(RpcFrame, CallsAsTheyGoOnTheWire)
    {
        RakNet::BitStream word;
        word.Write(uint32_t{0xDEADBEEF});
        RakNet::BitStream threeBits;
        threeBits.Write(true);
        threeBits.Write(false);
        threeBits.Write(true);
        RakNet::BitStream wordAndThreeBits;
        wordAndThreeBits.Write(uint32_t{0xDEADBEEF});
        wordAndThreeBits.Write(true);
        wordAndThreeBits.Write(false);
        wordAndThreeBits.Write(true);
        RakNet::BitStream empty;

        struct Case
        {
            const char* name;
            RakNet::NetworkID networkId;
            const RakNet::BitStream* arguments;
            Bytes expected;
        };
        Case cases[] = {
            // 74, call type 0, bits 0 (no id) 1 (call) + padding, id, bit count 0.
            {"no id, no arguments", RakNet::UNASSIGNED_NETWORK_ID, nullptr,
                {0x4A, 0x00, 0x40, 0x3B, 0x23, 0x10, 0xF2, 0x00, 0x00, 0x00, 0x00}},
            // The has-id bit and 64 zero bits of id 0, then the call bit.
            {"id 0, no arguments", 0, nullptr,
                {0x4A, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x3B, 0x23, 0x10, 0xF2, 0x00, 0x00,
                    0x00, 0x00}},
            // Outer count 64 = inner count 32 + 32 inner bits.
            {"no id, 32-bit arguments", RakNet::UNASSIGNED_NETWORK_ID, &word,
                {0x4A, 0x01, 0x40, 0x3B, 0x23, 0x10, 0xF2, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x20, 0xDE, 0xAD,
                    0xBE, 0xEF}},
            // The id 0x0123456789ABCDEF sits one bit off the byte grid.
            {"id, 32-bit arguments", 0x0123456789ABCDEFull, &word,
                {0x4A, 0x01, 0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF7, 0xC0, 0x3B, 0x23, 0x10, 0xF2, 0x00, 0x00,
                    0x00, 0x40, 0x00, 0x00, 0x00, 0x20, 0xDE, 0xAD, 0xBE, 0xEF}},
            // Outer count 35; the three bits 101 fill the top of the last byte.
            {"no id, 3-bit arguments", RakNet::UNASSIGNED_NETWORK_ID, &threeBits,
                {0x4A, 0x01, 0x40, 0x3B, 0x23, 0x10, 0xF2, 0x00, 0x00, 0x00, 0x23, 0x00, 0x00, 0x00, 0x03, 0xA0}},
            // Outer count 67: the whole bytes, then the three bits past them.
            {"no id, 35-bit arguments", RakNet::UNASSIGNED_NETWORK_ID, &wordAndThreeBits,
                {0x4A, 0x01, 0x40, 0x3B, 0x23, 0x10, 0xF2, 0x00, 0x00, 0x00, 0x43, 0x00, 0x00, 0x00, 0x23, 0xDE, 0xAD,
                    0xBE, 0xEF, 0xA0}},
            // An empty argument stream is still an argument stream.
            {"id 0, empty arguments", 0, &empty,
                {0x4A, 0x01, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x3B, 0x23, 0x10, 0xF2, 0x00, 0x00,
                    0x00, 0x20, 0x00, 0x00, 0x00, 0x00}},
        };
        for (Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Each case is checked both ways: the plug-in writes the expected bytes, and the same
            // bytes read back into the same fields.
            EXPECT_EQ(WrittenCall(c.networkId, 0x3B2310F2, c.arguments), c.expected);

            RakNet::BitStream in = FromBytes(c.expected);
            RpcFrame frame;
            ASSERT_TRUE(frame.Deserialize(in));
            EXPECT_EQ(frame.rpcId, 0x3B2310F2u);
            EXPECT_TRUE(frame.isCall);
            // The unassigned id is never sent; it is the absence of the has-id bit.
            EXPECT_EQ(frame.hasNetworkId, c.networkId != RakNet::UNASSIGNED_NETWORK_ID);
            if (frame.hasNetworkId)
                EXPECT_EQ(frame.networkId, c.networkId);
            EXPECT_EQ(frame.callType, c.arguments != nullptr ? 1 : 0);
            RakNet::BitStream inner;
            // Unwrapping strips the inner count, so the inner stream must hold exactly the
            // original argument bits.
            RpcFrame::UnwrapArguments(frame.arguments, inner);
            const RakNet::BitSize_t expectedBits = c.arguments != nullptr ? c.arguments->GetNumberOfBitsUsed() : 0;
            ASSERT_EQ(inner.GetNumberOfBitsUsed(), expectedBits);
            // With zero bits there are no bytes to compare.
            if (expectedBits > 0)
                EXPECT_EQ(ToBytes(inner), ToBytes(*c.arguments));
        }
    }

    TEST(RpcFrame, WrappingKeepsTheReadPositionOfTheArguments)
    {
        RakNet::BitStream arguments;
        arguments.Write(uint32_t{7});
        arguments.Write(uint32_t{8});
        uint32_t first = 0;
        arguments.Read(first);
        RakNet::BitStream outer;
        RpcFrame::WrapArguments(arguments, outer);
        // The count is 64 and both words are copied even though 32 bits were already read, so
        // wrapping copies from the start of the stream.
        EXPECT_EQ(ToBytes(outer), (Bytes{0x00, 0x00, 0x00, 0x40, 0, 0, 0, 7, 0, 0, 0, 8}));
        // The source's read offset is left where it was.
        EXPECT_EQ(arguments.GetReadOffset(), 32u);
    }

    TEST(RpcFrame, TimeStampPrefixIsReadButNeverWrittenByTheServer)
    {
        Bytes stamped = {0x1B, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x4A, 0x00, 0x40, 0x3B, 0x23, 0x10, 0xF2, 0, 0, 0, 0};
        RakNet::BitStream in = FromBytes(stamped);
        RpcFrame frame;
        ASSERT_TRUE(frame.Deserialize(in));
        EXPECT_TRUE(frame.hasTimeStamp);
        EXPECT_EQ(frame.timeStamp, 0x0102u);
        EXPECT_EQ(frame.rpcId, 0x3B2310F2u);

        RakNet::BitStream out;
        frame.Serialize(out);
        // Serialize writes the prefix back when hasTimeStamp is set, so the stamped frame
        // round-trips unchanged.
        EXPECT_EQ(ToBytes(out), stamped);
    }

    TEST(RpcFrame, RefusedCallsWriteNothing)
    {
        RPC3 rpc;
        RakNet::BitStream out;
        rpc.SetRecipientAddress(RakNet::UNASSIGNED_SYSTEM_ADDRESS, true);
        // Rpc id 0 is refused even when the recipient setting allows the call.
        EXPECT_FALSE(rpc.WriteCall(0, nullptr, out));
        rpc.SetRecipientAddress(RakNet::UNASSIGNED_SYSTEM_ADDRESS, false);
        // With the unassigned address and the flag false a valid id is refused too; neither
        // refusal leaves any bits in the stream.
        EXPECT_FALSE(rpc.WriteCall(0x3B2310F2, nullptr, out));
        EXPECT_EQ(out.GetNumberOfBitsUsed(), 0u);
    }

    TEST(RpcFrame, ShortFramesReadAsIncomplete)
    {
        Bytes cases[] = {
            {0x4A},
            {0x4A, 0x01},
            {0x4A, 0x01, 0x80, 0x00},
            {0x4A, 0x00, 0x40, 0x3B, 0x23},
            // The count says 64 bits; 8 follow.
            {0x4A, 0x01, 0x40, 0x3B, 0x23, 0x10, 0xF2, 0x00, 0x00, 0x00, 0x40, 0xFF},
            // A count near 2^32 must not be trusted.
            {0x4A, 0x01, 0x40, 0x3B, 0x23, 0x10, 0xF2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        };
        for (Bytes& bytes : cases)
        {
            RakNet::BitStream in = FromBytes(bytes);
            RpcFrame frame;
            EXPECT_FALSE(frame.Deserialize(in)) << bytes.size();
            // Whatever the frame claims, at most one byte of argument bits is kept, so the copy is
            // bounded by the bits actually present.
            EXPECT_LE(frame.arguments.GetNumberOfBitsUsed(), 8u);
        }
    }

    TEST(RpcErrorReport, AsItGoesOnTheWire)
    {
        struct Case
        {
            RpcError code;
            uint32_t rpcId;
            Bytes expected;
        };
        // An error report is 0x49, the code byte, then the rpc id high byte first; 0x49 is 73, the
        // id the loopback test treats as an error report.
        Case cases[] = {
            {RpcError::NoNetworkIdManager, 0, {0x49, 0x00, 0x00, 0x00, 0x00, 0x00}},
            {RpcError::NoSuchObject, 0, {0x49, 0x01, 0x00, 0x00, 0x00, 0x00}},
            {RpcError::NotRegistered, 0x12345678, {0x49, 0x03, 0x12, 0x34, 0x56, 0x78}},
            {RpcError::EmptyHandler, 0x3B2310F2, {0x49, 0x04, 0x3B, 0x23, 0x10, 0xF2}},
            {RpcError::MemberWithoutObject, 0x3B2310F2, {0x49, 0x05, 0x3B, 0x23, 0x10, 0xF2}},
            {RpcError::FunctionWithObject, 0xFFFFFFFF, {0x49, 0x06, 0xFF, 0xFF, 0xFF, 0xFF}},
        };
        for (Case& c : cases)
        {
            RakNet::BitStream out;
            RpcErrorReport{c.code, c.rpcId}.Serialize(out);
            EXPECT_EQ(ToBytes(out), c.expected);

            RakNet::BitStream in = FromBytes(c.expected);
            RpcErrorReport read;
            ASSERT_TRUE(read.Deserialize(in));
            EXPECT_EQ(read.code, c.code);
            EXPECT_EQ(read.rpcId, c.rpcId);
        }
    }
}
