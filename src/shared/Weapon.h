#pragma once

#include <cstdint>

namespace vesk
{
    // A weapon in a player's inventory slot.
    struct Weapon
    {
        uint8_t id = 0;
        uint16_t clipAmmo = 0;
        uint16_t reserveAmmo = 0;
    };
}
