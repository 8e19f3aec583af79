#pragma once

#include <cstdint>
#include <string_view>

namespace vesk
{
    constexpr uint32_t Fnv1aOffsetBasis = 0x811C9DC5u;

    // FNV-1a, 32 bits: the id of every event name, console command word and
    // script network message name. Case-sensitive; bytes are taken unsigned.
    // constexpr so that ids can be written as Fnv1a32("PlayerJoin").
    constexpr uint32_t Fnv1a32(std::string_view bytes, uint32_t start = Fnv1aOffsetBasis)
    {
        uint32_t value = start;
        for (char c : bytes)
        {
            value ^= static_cast<uint8_t>(c);
            value *= 16777619u;
        }
        return value;
    }
}
