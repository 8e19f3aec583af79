#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk::util
{
    constexpr uint32_t kFnv1aOffsetBasis = 0x811C9DC5u;

    // FNV-1a, 32 bits: the ids of events, console commands and script network
    // messages. Case-sensitive; bytes are taken as unsigned.
    constexpr uint32_t Fnv1a32(std::string_view bytes, uint32_t value = kFnv1aOffsetBasis)
    {
        for (char c : bytes)
        {
            value ^= static_cast<uint8_t>(c);
            value *= 16777619u;
        }
        return value;
    }

    static_assert(Fnv1a32("") == 0x811C9DC5u);
    static_assert(Fnv1a32("a") == 0xE40C292Cu);
}
