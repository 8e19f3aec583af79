/*
 * Small one-byte enumerations shared across the code: the seat a player holds in a vehicle, a
 * weapon slot, and what dealt damage. Every enumerator has an explicit value, so reordering the
 * declarations keeps the numbers.
 */
#pragma once

#include <cstdint>

namespace vesk
{
    // Where a player sits in a vehicle.
    enum class VehicleSeat : uint8_t
    {
        Driver = 0,
        Passenger = 1,
        Passenger1 = 2,
        Passenger2 = 3,
        Passenger3 = 4,
        Passenger4 = 5,
        MountedGun1 = 6,
        MountedGun2 = 7,
        RooftopStunt = 8,
        BellyStunt = 9,
        ClingStunt = 10,
    };

    // Left and Right are 0 and 1 and Primary is 2.
    enum class WeaponSlot : uint8_t
    {
        Left = 0,
        Right = 1,
        Primary = 2,
    };

    // What dealt damage.
    enum class DamageEntity : uint8_t
    {
        None = 0,
        Physics = 1,
        Bullet = 2,
        Explosion = 3,
        Vehicle = 4,
    };
}
