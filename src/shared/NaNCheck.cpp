/*
 * Tests a float for NaN on its raw bits, with throwing checks for one, two or four values that
 * stop at the first NaN in argument order.
 */
#include "shared/NaNCheck.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace vesk
{
    bool IsNaN(float value)
    {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        // Clearing the sign bit leaves the exponent and mantissa. 0x7F800000 is infinity, and
        // anything above it has an all-ones exponent with a non-zero mantissa, which is a NaN.
        return (bits & 0x7FFFFFFFu) > 0x7F800000u;
    }

    void ThrowIfNaN(float value)
    {
        if (IsNaN(value))
            throw std::runtime_error("Value cannot be, or contain, NaNs!");
    }

    void ThrowIfNaN2(float a, float b)
    {
        ThrowIfNaN(a);
        ThrowIfNaN(b);
    }

    void ThrowIfNaN4(float a, float b, float c, float d)
    {
        ThrowIfNaN(a);
        ThrowIfNaN(b);
        ThrowIfNaN(c);
        ThrowIfNaN(d);
    }
}
