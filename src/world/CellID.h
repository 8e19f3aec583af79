#pragma once

#include <cstdint>
#include <tuple>

namespace vesk
{
    // A grid cell's column along the world x axis and row along the world z axis.
    struct CellID
    {
        int32_t x = 0;
        int32_t y = 0;

        bool operator==(const CellID& other) const { return x == other.x && y == other.y; }
        bool operator!=(const CellID& other) const { return !(*this == other); }
        bool operator<(const CellID& other) const { return std::tie(x, y) < std::tie(other.x, other.y); }
    };
}
