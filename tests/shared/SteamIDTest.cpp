/*
 * Tests the SteamID value type: parsing a decimal 64-bit id or STEAM_X:Y:Z text, rendering text
 * from a number, equality, and reading the id from a RakNet bit stream. The text form keeps the
 * text it was given, while the number form builds its text from the id. Malformed input fails with
 * one of three distinct exception types.
 */
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "BitStream.h"
#include "shared/SteamID.h"

using vesk::SteamID;

namespace
{
    // One parse expectation: the input, the form it is taken as, the 64-bit id it yields and the
    // text the object then reports.
    struct ParseCase
    {
        const char* text;
        SteamID::Kind kind;
        uint64_t id;
        const char* storedText;
    };

    TEST(SteamID, ParsesDecimalAndTextForms)
    {
        // Worked example: in STEAM_0:1:12345 the low 32 bits are 12345 * 2 + 1 = 24691 = 0x6073,
        // while STEAM_0:0:12345 gives 24690 = 0x6072. The decimal rows are 64-bit values of the
        // same layout written in base ten.
        const ParseCase cases[] = {
            {"76561197960265729", SteamID::Kind::Number, 0x0110000100000001ull, "STEAM_0:1:0"},
            {"76561197960290418", SteamID::Kind::Number, 0x0110000100006072ull, "STEAM_0:0:12345"},
            {"18446744073709551615", SteamID::Kind::Number, 0xFFFFFFFFFFFFFFFFull, "STEAM_UNSUPPORTED"},
            {"00", SteamID::Kind::Number, 0, "STEAM_0:0:0"},
            // The text form always names universe 1 and keeps the text it was given.
            {"STEAM_0:1:12345", SteamID::Kind::Text, 0x0110000100006073ull, "STEAM_0:1:12345"},
            {"STEAM_5:1:12345", SteamID::Kind::Text, 0x0110000100006073ull, "STEAM_5:1:12345"},
            {"STEAM_0:0:0", SteamID::Kind::Text, 0x0110000100000000ull, "STEAM_0:0:0"},
            {"STEAM_1:0:2147483647", SteamID::Kind::Text, 0x01100001FFFFFFFEull, "STEAM_1:0:2147483647"},
            {"STEAM_0:1:0012", SteamID::Kind::Text, 0x0110000100000019ull, "STEAM_0:1:0012"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.text);
            const SteamID id{std::string(c.text)};
            EXPECT_EQ(id.GetKind(), c.kind);
            EXPECT_EQ(id.GetId(), c.id);
            EXPECT_EQ(id.GetText(), c.storedText);
            // The decimal string of the id is reported for both forms, not only for decimal input.
            EXPECT_EQ(id.GetIdString(), std::to_string(c.id));
        }
    }

    // The failure each malformed text must cause: Parts is a runtime_error with a fixed message,
    // and the other two are the standard exceptions.
    enum class Error { Parts, InvalidArgument, OutOfRange };

    TEST(SteamID, RejectsMalformedTexts)
    {
        // The largest accepted account part is 2147483647, which with Y = 0 fills the low 32 bits
        // as 0xFFFFFFFE; one more is out of range, and so is decimal text one past the largest
        // 64-bit value.
        const std::pair<const char*, Error> cases[] = {
            {"STEAM_6:1:1", Error::Parts},
            {"steam_0:1:1", Error::Parts},
            {"STEAM_0:2:1", Error::Parts},
            {"7", Error::Parts},  // one digit is not the decimal form
            {"", Error::Parts},
            {"STEAM_0:1:", Error::Parts},
            {"STEAM_0:1:1 ", Error::Parts},
            {" STEAM_0:1:1", Error::Parts},
            {"STEAM_0:1:-1", Error::Parts},
            {"STEAM_0:1:2147483648", Error::OutOfRange},
            {"STEAM_0:1:99999999999999999999", Error::OutOfRange},
            {"18446744073709551616", Error::OutOfRange},
            {"12abc", Error::InvalidArgument},  // trailing junk is not part of an id
            {"7656 1", Error::InvalidArgument},
        };
        for (const auto& [text, error] : cases)
        {
            SCOPED_TRACE(text);
            const std::string input(text);
            switch (error)
            {
            case Error::Parts:
                // The message is compared as well, so a different runtime_error fails the test; a
                // text that is accepted is reported with the id it produced.
                try
                {
                    SteamID id(input);
                    ADD_FAILURE() << "accepted as " << id.GetId();
                }
                catch (const std::runtime_error& e)
                {
                    EXPECT_STREQ(e.what(), "Failed to extract SteamID parts");
                }
                break;
            case Error::InvalidArgument:
                EXPECT_THROW(SteamID{input}, std::invalid_argument);
                break;
            case Error::OutOfRange:
                EXPECT_THROW(SteamID{input}, std::out_of_range);
                break;
            }
        }
    }

    TEST(SteamID, TextFromId)
    {
        // The top byte is the universe: 0 and 1 are both written as 0, and higher values as they
        // stand. Of the account-type digit after it, 1 and 0 are supported, while 2 and 15 give
        // STEAM_UNSUPPORTED.
        const std::pair<uint64_t, const char*> cases[] = {
            {0x0110000100000001ull, "STEAM_0:1:0"},
            {0x0010000100000004ull, "STEAM_0:0:2"},    // universe 0 is written as 0 too
            {0x0210000100000007ull, "STEAM_2:1:3"},    // higher universes are written out
            {0xFF100001FFFFFFFFull, "STEAM_255:1:2147483647"},
            {0x0100000000000002ull, "STEAM_0:0:1"},    // account type 0 is still supported
            {0x0120000100000001ull, "STEAM_UNSUPPORTED"},
            {0x01F0000100000001ull, "STEAM_UNSUPPORTED"},
            {0, "STEAM_0:0:0"},
        };
        for (const auto& [id, text] : cases)
        {
            SCOPED_TRACE(testing::Message() << std::hex << id);
            const SteamID steamId(id);
            EXPECT_EQ(steamId.GetKind(), SteamID::Kind::Number);
            EXPECT_EQ(steamId.GetId(), id);
            EXPECT_EQ(steamId.GetText(), text);
        }
    }

    TEST(SteamID, DefaultIsEmptyNumber)
    {
        // A default object has no text at all, unlike SteamID(0), which reports STEAM_0:0:0.
        const SteamID id;
        EXPECT_EQ(id.GetKind(), SteamID::Kind::Number);
        EXPECT_EQ(id.GetId(), 0u);
        EXPECT_EQ(id.GetText(), "");
    }

    TEST(SteamID, EqualityComparesIdsOnly)
    {
        const SteamID fromText(std::string("STEAM_0:1:12345"));
        const SteamID fromOtherUniverse(std::string("STEAM_5:1:12345"));
        const SteamID fromNumber(std::string("76561197960290419"));
        EXPECT_EQ(fromText, fromNumber);
        // Universe 5 text yields the same id as universe 0, because the text form always stores
        // universe 1, yet each object keeps its own text.
        EXPECT_EQ(fromText, fromOtherUniverse);
        EXPECT_NE(fromText.GetText(), fromOtherUniverse.GetText());
        // 0x6072 is the even low word of STEAM_0:0:12345, so a differing Y part alone is enough to
        // break equality.
        EXPECT_NE(fromText, SteamID(0x0110000100006072ull));
    }

    TEST(SteamID, ReadsBigEndianU64FromBitStream)
    {
        unsigned char bytes[] = {0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x60, 0x73};
        RakNet::BitStream stream(bytes, sizeof(bytes), false);
        const auto id = vesk::ReadSteamId(stream);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->GetId(), 0x0110000100006073ull);
        EXPECT_EQ(id->GetKind(), SteamID::Kind::Number);
        EXPECT_EQ(id->GetText(), "STEAM_0:1:12345");
        EXPECT_EQ(stream.GetNumberOfUnreadBits(), 0u);
    }

    TEST(SteamID, ReadsUnalignedAfterABit)
    {
        // One set bit, then the id: every byte shifted right by one bit.
        unsigned char bytes[] = {0x80, 0x88, 0x00, 0x00, 0x80, 0x00, 0x30, 0x39, 0x80};
        // The ninth byte is needed because the flag and the id together take 65 bits.
        RakNet::BitStream stream(bytes, sizeof(bytes), false);
        bool flag = false;
        ASSERT_TRUE(stream.Read(flag));
        EXPECT_TRUE(flag);
        const auto id = vesk::ReadSteamId(stream);
        ASSERT_TRUE(id.has_value());
        EXPECT_EQ(id->GetId(), 0x0110000100006073ull);
    }

    TEST(SteamID, ShortMessageReadsNothing)
    {
        unsigned char bytes[] = {0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x60};
        RakNet::BitStream stream(bytes, sizeof(bytes), false);
        // Seven bytes are one short of an id, so the read gives no value at all.
        EXPECT_FALSE(vesk::ReadSteamId(stream).has_value());

        RakNet::BitStream empty;
        EXPECT_FALSE(vesk::ReadSteamId(empty).has_value());
    }

    TEST(SteamID, BitStreamWritesNetworkOrder)
    {
        // Our wire relies on RakNet swapping to big-endian; catch a build that doesn't.
        RakNet::BitStream stream;
        stream.Write(uint64_t(0x0110000100006073ull));
        ASSERT_EQ(stream.GetNumberOfBytesUsed(), 8u);
        const unsigned char expected[] = {0x01, 0x10, 0x00, 0x01, 0x00, 0x00, 0x60, 0x73};
        EXPECT_EQ(0, std::memcmp(stream.GetData(), expected, sizeof(expected)));
    }
}
