/*
 * Checks the 32-bit FNV-1a function against fixed hashes, and shows that a hash can be carried on
 * from an earlier result over further bytes.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "shared/Fnv1a32.h"

using vesk::util::Fnv1a32;

namespace
{
    TEST(Fnv1a32, KnownHashes)
    {
        using namespace std::string_view_literals;
        const std::pair<std::string_view, uint32_t> cases[] = {
            {""sv, 0x811C9DC5u},
            {"a"sv, 0xE40C292Cu},
            {"abc"sv, 440920331u},
            {"\xff"sv, 0x7A0B824Eu},  // bytes are unsigned, not sign-extended
            {"\x80"sv, 0x850B939Fu},
        };
        for (const auto& [text, hash] : cases)
        {
            SCOPED_TRACE(std::string(text));
            EXPECT_EQ(Fnv1a32(text), hash);
            // The empty input hashes to the start value itself, so this also ties the default
            // start value to the first case's hash.
            EXPECT_EQ(Fnv1a32(text, 0x811C9DC5u), hash);
        }
    }

    TEST(Fnv1a32, ContinuesFromAStartValueAndHashesEveryByte)
    {
        EXPECT_EQ(Fnv1a32("bc", Fnv1a32("a")), Fnv1a32("abc"));
        EXPECT_NE(Fnv1a32(std::string_view("a\0b", 3)), Fnv1a32("ab"));
        EXPECT_NE(Fnv1a32("Load"), Fnv1a32("load"));
    }
}
