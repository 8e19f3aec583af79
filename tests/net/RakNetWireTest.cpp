// The raw RakNet datagram forms the test clients put on the wire, byte for byte.

#include "lib/RakNetWire.h"

#include <gtest/gtest.h>

namespace
{
    using namespace vesk::tools;

    // EncodeDataDatagram takes the datagram number and the first reliable number; each further
    // message takes the next reliable number, so the second message here gets 0x010204. Its third
    // field, 7, is a bit length shorter than its one payload byte.
    TEST(RakNetWire, DataDatagramWithSplitAndRaggedMessages)
    {
        std::vector<RawMessage> messages{
            RawMessage{{0x86, 0xAA}, SplitFields{3, 0x0102, 2}},
            RawMessage{{0x7F}, std::nullopt, 7},
        };
        Bytes want{
            0x80, 0x05, 0x00, 0x00,                  // header, datagram 5
            0x50, 0x00, 0x10, 0x03, 0x02, 0x01,      // reliable + split, 16 bits, reliable 0x010203
            0x00, 0x00, 0x00, 0x03, 0x01, 0x02,      // count 3, split id 0x0102
            0x00, 0x00, 0x00, 0x02, 0x86, 0xAA,      // index 2, payload
            0x40, 0x00, 0x07, 0x04, 0x02, 0x01, 0x7F // reliable, 7 bits, reliable 0x010204, payload
        };
        EXPECT_EQ(EncodeDataDatagram(5, 0x010203, messages), want);
    }

    TEST(RakNetWire, AckOfSingleNumbers)
    {
        Bytes want{0xC0, 0x00, 0x02, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02};
        // Two numbers that are not next to each other give two single-number records, and 0x020000
        // shows that the high byte of a number is written too.
        EXPECT_EQ(EncodeAck({1, 0x020000}), want);
    }

    TEST(RakNetWire, AddressHidesItsBytes)
    {
        WireWriter out;
        out.Address("127.0.0.1", 0x1234);
        // The four address bytes appear bit-inverted, 127 becoming 0x80, and the port follows high
        // byte first.
        EXPECT_EQ(out.Data(), (Bytes{0x04, 0x80, 0xFF, 0xFF, 0xFE, 0x12, 0x34}));
        // Only numeric IPv4 text is taken; a host name throws instead of being resolved.
        EXPECT_THROW(out.Address("localhost", 1), std::invalid_argument);
    }

    TEST(RakNetWire, DecodeKeepsWholeMessagesOnly)
    {
        Bytes datagram{
            0x84, 0x07, 0x00, 0x00,                        // data, datagram 7
            0x60, 0x00, 0x10, 0x01, 0x00, 0x00,            // reliable ordered, 16 bits, reliable 1
            0x09, 0x00, 0x00, 0x00, 0x10, 0x20,            // ordering index and channel, payload
            0x30, 0x00, 0x08, 0x02, 0x00, 0x00,            // unreliable sequenced + split, sequencing index
            0x03, 0x00, 0x00, 0x00,                        // ordering index and channel
            0x00, 0x00, 0x00, 0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x01, 0x55, // split fields, payload
            0x00, 0x00, 0x08, 0x42,                        // unreliable, 8 bits, payload
        };
        // The split message is dropped, not reassembled, while the ordered message before it and
        // the plain one after it still come out, their ordering index and channel skipped.
        ReceivedDatagram got = DecodeDatagram(datagram.data(), datagram.size());
        EXPECT_TRUE(got.isData);
        EXPECT_EQ(got.number, 7u);
        EXPECT_EQ(got.messages, (std::vector<Bytes>{{0x10, 0x20}, {0x42}}));
    }

    TEST(RakNetWire, DecodeStopsAtTheEnd)
    {
        struct Case
        {
            const char* name;
            Bytes datagram;
            bool isData;
            size_t messages;
        };
        // A datagram counts as data only when its whole header is present; a message whose bit
        // length runs past the end, or is zero, yields nothing, yet isData stays true.
        const Case cases[] = {
            {"ack", {0xC0, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}, false, 0},
            {"nak", {0xA0, 0x00, 0x00}, false, 0},
            {"offline", {0x1C, 0x00, 0x00, 0x00}, false, 0},
            {"short header", {0x80, 0x01}, false, 0},
            {"payload cut off", {0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x20, 0x01}, true, 0},
            {"zero length", {0x80, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, true, 0},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            ReceivedDatagram got = DecodeDatagram(c.datagram.data(), c.datagram.size());
            EXPECT_EQ(got.isData, c.isData);
            EXPECT_EQ(got.messages.size(), c.messages);
        }
    }

    TEST(RakNetWire, ReaderFailsPastTheEnd)
    {
        Bytes data{0x01, 0x02, 0x03};
        WireReader in(data);
        EXPECT_EQ(in.U16(), 0x0102);
        // Only one byte remains, so this read fails and returns 0; from then on every read returns
        // 0 and Remaining is 0, so a failure uses up the rest.
        EXPECT_EQ(in.U16(), 0);
        EXPECT_TRUE(in.Failed());
        EXPECT_EQ(in.U8(), 0);
        EXPECT_EQ(in.Remaining(), 0u);
    }
}
