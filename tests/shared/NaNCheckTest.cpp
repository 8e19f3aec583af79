/*
 * Tests NaN detection on raw float bit patterns and the throwing checks built on it, which must
 * reject any NaN argument with one fixed message while letting infinities pass. Floats are made
 * from exact bits, and each throwing call is wrapped so the test sees both whether it threw and
 * what it said.
 */
#include <cstring>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "shared/NaNCheck.h"
#include "shared/Vector.h"

namespace
{
    const float NaN = std::numeric_limits<float>::quiet_NaN();
    const float Inf = std::numeric_limits<float>::infinity();

    float FromBits(uint32_t bits)
    {
        float f;
        // Copying the bytes gives an exact bit pattern without reading through a pointer of
        // another type, so every pattern, NaN ones included, arrives unchanged.
        std::memcpy(&f, &bits, sizeof(f));
        return f;
    }

    // How a caller checks a three-float vector.
    void CheckVector(const vesk::Vector3& v)
    {
        vesk::ThrowIfNaN2(v.x(), v.y());
        vesk::ThrowIfNaN(v.z());
    }

    // Captureless lambdas convert to this plain function pointer. Exceptions of any other type are
    // not caught here and fail the test.
    bool Throws(void (*check)())
    {
        try
        {
            check();
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Value cannot be, or contain, NaNs!");
            return true;
        }
        return false;
    }

    TEST(NaNCheck, RecognisesNaNByItsBits)
    {
        const std::pair<uint32_t, bool> cases[] = {
            {0x7F800000u, false},  // +infinity
            {0xFF800000u, false},  // -infinity
            {0x7F7FFFFFu, false},  // largest finite
            {0x00000001u, false},  // smallest subnormal
            {0x80000000u, false},  // -0
            {0x7F800001u, true},   // smallest signalling NaN
            {0x7FC00000u, true},   // quiet NaN
            {0xFFC00000u, true},   // NaN with the sign bit set
            {0xFFFFFFFFu, true},
        };
        for (const auto& [bits, nan] : cases)
        {
            SCOPED_TRACE(testing::Message() << std::hex << bits);
            EXPECT_EQ(vesk::IsNaN(FromBits(bits)), nan);
        }
    }

    TEST(NaNCheck, ThrowsAtAnyNaNButLetsInfinitiesThrough)
    {
        EXPECT_TRUE(Throws([] { CheckVector({1.0f, NaN, 0.0f}); }));
        EXPECT_TRUE(Throws([] { CheckVector({1.0f, 0.0f, NaN}); }));
        EXPECT_FALSE(Throws([] { CheckVector({1.0f, Inf, 0.0f}); }));
        EXPECT_FALSE(Throws([] { CheckVector({-Inf, 0.0f, Inf}); }));

        EXPECT_TRUE(Throws([] { vesk::ThrowIfNaN2(NaN, 0.0f); }));
        EXPECT_FALSE(Throws([] { vesk::ThrowIfNaN2(Inf, -Inf); }));

        EXPECT_TRUE(Throws([] { vesk::ThrowIfNaN4(0.0f, 0.0f, 0.0f, NaN); }));
        EXPECT_TRUE(Throws([] { vesk::ThrowIfNaN4(NaN, 0.0f, 0.0f, 1.0f); }));
        // Flipping the sign of a NaN still yields a NaN, so the sign bit must not hide it.
        EXPECT_TRUE(Throws([] { vesk::ThrowIfNaN4(0.0f, -NaN, 0.0f, 1.0f); }));
        EXPECT_FALSE(Throws([] { vesk::ThrowIfNaN4(0.0f, 0.0f, Inf, 1.0f); }));
    }
}
