#pragma once

namespace vesk
{
    // NaN by bit pattern, so it holds under -ffast-math too. Infinities are not NaN.
    bool IsNaN(float value);

    // Throw std::runtime_error "Value cannot be, or contain, NaNs!" at the
    // first NaN. Script numbers pass through these before they reach the world.
    void ThrowIfNaN(float value);
    void ThrowIfNaN2(float a, float b);
    void ThrowIfNaN4(float a, float b, float c, float d);
}
