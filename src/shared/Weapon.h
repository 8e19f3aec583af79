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

        Weapon() = default;
        // Scripts leave the reserve out and get 1234 rounds, not none.
        explicit Weapon(uint8_t id, uint16_t clipAmmo = 0, uint16_t reserveAmmo = 1234)
            : id(id), clipAmmo(clipAmmo), reserveAmmo(reserveAmmo)
        {
        }
    };
}
