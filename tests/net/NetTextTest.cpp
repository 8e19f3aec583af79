// Texts in payloads: u16 length, padding to the byte, the bytes.
#include "net/packets/WireFormat.h"

#include "BitStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    using Bytes = std::vector<uint8_t>;
    using vesk::packets::FieldReader;

    TEST(NetText, PaddingFollowsTheLengthWhenItEndsOffTheByteGrid)
    {
        RakNet::BitStream stream;
        stream.Write(true);
        vesk::packets::WriteText(stream, "ab");
        // "ab" ends on the byte grid, so the empty text's length needs no padding and the text
        // itself adds no bytes.
        vesk::packets::WriteText(stream, "");
        // 1, length 2 over bits 1..16, 7 bits of padding, 'a' 'b', then the
        // empty text on the byte grid.
        const Bytes expected = {0x80, 0x01, 0x00, 'a', 'b', 0x00, 0x00};
        EXPECT_EQ(Bytes(stream.GetData(), stream.GetData() + stream.GetNumberOfBytesUsed()), expected);

        FieldReader reader(stream);
        EXPECT_TRUE(reader.ReadBit());
        EXPECT_EQ(reader.ReadText(), "ab");
        EXPECT_EQ(reader.ReadText(), "");
        // All 56 bits are read by now, yet Exhausted stays false: it reports a read that ran past
        // the end, which the third ReadText makes.
        EXPECT_FALSE(reader.Exhausted());
        EXPECT_EQ(reader.ReadText(), "");
        EXPECT_TRUE(reader.Exhausted());
    }

    TEST(NetText, ReadingStopsAtTheEndOfTheMessage)
    {
        // Too short for a length, then lengths of 3 and 0xFFFF with fewer bytes left: each yields
        // "" instead of a partial text.
        const std::vector<Bytes> cases = {
            {},
            {0x00},
            {0x00, 0x03, 'a', 'b'},
            {0xFF, 0xFF, 'a'},
        };
        for (Bytes bytes : cases)
        {
            // false makes the stream read the vector's bytes in place rather than copying them.
            RakNet::BitStream stream(bytes.data(), static_cast<unsigned int>(bytes.size()), false);
            FieldReader reader(stream);
            EXPECT_EQ(reader.ReadText(), "") << bytes.size();
            EXPECT_TRUE(reader.Exhausted()) << bytes.size();
        }
    }
}
