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
        Weapon(uint8_t id, uint16_t clipAmmo, uint16_t reserveAmmo) : id(id), clipAmmo(clipAmmo), reserveAmmo(reserveAmmo)
        {
        }
        // Scripts leave the reserve out and get 1234 rounds, not none.
        explicit Weapon(uint8_t id, uint16_t clipAmmo = 0) : Weapon(id, clipAmmo, 1234) {}
    };
}
