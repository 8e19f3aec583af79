#pragma once

#include <cstdint>

namespace vesk::entities
{
    // What a player is doing, as its client last reported; scripts see the
    // numbers.
    enum class PlayerStates : uint32_t
    {
        None = 0,
        InVehicle = 1,
        InVehiclePassenger = 2,
        InMountedGun = 3,
        OnFoot = 4,
        StuntPos = 5,
    };

    // The kind of sync a player sent since its last update pass.
    enum class SyncKind : uint32_t
    {
        None = 0,
        Vehicle = 1,
        OnFoot = 2,
        Passenger = 3,
        MountedGun = 4,
        StuntPos = 5,
    };
}
