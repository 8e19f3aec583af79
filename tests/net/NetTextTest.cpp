// Texts in payloads: u16 length, padding to the byte, the bytes.
#include "net/NetText.h"

#include "BitStream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace
{
    using Bytes = std::vector<uint8_t>;

    TEST(NetText, PaddingFollowsTheLengthWhenItEndsOffTheByteGrid)
    {
        RakNet::BitStream stream;
        stream.Write(true);
        vesk::packets::WriteText(stream, "ab");
        vesk::packets::WriteText(stream, "");
        // 1, length 2 over bits 1..16, 7 bits of padding, 'a' 'b', then the
        // empty text on the byte grid.
        const Bytes expected = {0x80, 0x01, 0x00, 'a', 'b', 0x00, 0x00};
        EXPECT_EQ(Bytes(stream.GetData(), stream.GetData() + stream.GetNumberOfBytesUsed()), expected);

        bool flag = false;
        stream.Read(flag);
        EXPECT_EQ(vesk::packets::ReadText(stream), std::optional<std::string>("ab"));
        EXPECT_EQ(vesk::packets::ReadText(stream), std::optional<std::string>(""));
        EXPECT_EQ(vesk::packets::ReadText(stream), std::nullopt);
    }

    TEST(NetText, ReadingStopsAtTheEndOfTheMessage)
    {
        const std::vector<Bytes> cases = {
            {},
            {0x00},
            {0x00, 0x03, 'a', 'b'},
            {0xFF, 0xFF, 'a'},
        };
        for (Bytes bytes : cases)
        {
            RakNet::BitStream stream(bytes.data(), static_cast<unsigned int>(bytes.size()), false);
            EXPECT_EQ(vesk::packets::ReadText(stream), std::nullopt) << bytes.size();
        }
    }
}
