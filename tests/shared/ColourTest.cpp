/*
 * Checks Colour: conversion from HSV, scaling of all four channels by multiplication and division,
 * and the packed ARGB and text forms. Results are truncated toward zero and clamped to 0..255.
 * Out-of-range and NaN inputs are expected to clamp to a fixed result.
 */
#include <cmath>
#include <limits>
#include <ostream>

#include <gtest/gtest.h>

#include "shared/Colour.h"

namespace vesk
{
    // Lets gtest print colours in failure messages.
    void PrintTo(const Colour& c, std::ostream* os) { *os << "(" << c.ToString() << ")"; }
}

using vesk::Colour;

namespace
{
    // Each channel is checked on its own, so a failure names the channel that differs.
    void ExpectColour(const Colour& actual, int r, int g, int b, int a)
    {
        EXPECT_EQ(actual.r, r);
        EXPECT_EQ(actual.g, g);
        EXPECT_EQ(actual.b, b);
        EXPECT_EQ(actual.a, a);
    }

    // One HSV input, with hue in degrees, and the red, green and blue it must produce. Alpha is
    // always expected to be 255.
    struct HsvCase
    {
        uint32_t hue;
        float saturation;
        float value;
        int r, g, b;
    };

    const float NaN = std::numeric_limits<float>::quiet_NaN();

    TEST(Colour, FromHSV)
    {
        // At hue 30 with full saturation, green is 255 × 0.5 = 127.5, which truncates to 127. At
        // hue 60 with saturation 0.5, blue is 255 × (1 − 0.5) = 127.5, which gives 127. A hue of
        // 840 wraps to 120, which is green.
        const HsvCase cases[] = {
            {0, 1.0f, 1.0f, 255, 0, 0},
            {30, 1.0f, 1.0f, 255, 127, 0},    // 127.5 truncated
            {60, 0.5f, 1.0f, 255, 255, 127},  // truncated, not rounded
            {120, 1.0f, 1.0f, 0, 255, 0},
            {180, 1.0f, 1.0f, 0, 255, 255},
            {240, 1.0f, 1.0f, 0, 0, 255},
            {300, 1.0f, 1.0f, 255, 0, 255},
            {330, 1.0f, 1.0f, 255, 0, 127},   // last sector
            {360, 1.0f, 1.0f, 255, 0, 0},     // hue wraps
            {720 + 120, 1.0f, 1.0f, 0, 255, 0},
            {0, 2.0f, 1.0f, 255, 0, 0},       // saturation clamped to 1
            {0, -1.0f, 1.0f, 255, 255, 255},  // saturation clamped to 0: grey scale
            {0, 1.0f, -1.0f, 0, 0, 0},        // value clamped to 0: black
            {0, 1.0f, 7.0f, 255, 0, 0},       // value clamped to 1
            {0, NaN, 1.0f, 255, 255, 255},    // NaN treated as 0
            {0, 1.0f, NaN, 0, 0, 0},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "hue " << c.hue << " s " << c.saturation << " v " << c.value);
            // Every case expects an opaque result, whatever the inputs.
            ExpectColour(Colour::FromHSV(c.hue, c.saturation, c.value), c.r, c.g, c.b, 255);
        }
    }

    struct ScaleCase
    {
        Colour in;
        float operand;
        Colour out;
    };

    TEST(Colour, MultiplyScalesEveryChannelAndClamps)
    {
        // Alpha is scaled along with the colour channels. For example, 101 × 0.5 = 50.5 gives 50,
        // and 255 × 0.5 gives 127. A negative factor clamps every channel to 0. Infinity saturates
        // every channel to 255, and NaN gives 0.
        const ScaleCase cases[] = {
            {{200, 100, 0, 255}, 2.0f, {255, 200, 0, 255}},  // alpha scaled too
            {{100, 200, 50, 255}, 2.0f, {200, 255, 100, 255}},
            {{100, 200, 50, 255}, -1.0f, {0, 0, 0, 0}},
            {{101, 3, 255, 255}, 0.5f, {50, 1, 127, 127}},   // truncated toward zero
            {{10, 20, 30, 40}, std::numeric_limits<float>::infinity(), {255, 255, 255, 255}},
            {{10, 20, 30, 40}, NaN, {0, 0, 0, 0}},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.in.ToString() << " * " << c.operand);
            const Colour out = c.in * c.operand;
            ExpectColour(out, c.out.r, c.out.g, c.out.b, c.out.a);
        }
    }

    TEST(Colour, DivideScalesEveryChannelAndClamps)
    {
        // With a divisor of 2, the blue channel's 1 / 2 = 0.5 gives 0 and alpha's 255 / 2 = 127.5
        // gives 127. Dividing by a fraction scales up and clamps at 255, and a negative divisor
        // clamps to 0.
        const ScaleCase cases[] = {
            {{200, 100, 1, 255}, 2.0f, {100, 50, 0, 127}},
            {{200, 100, 0, 255}, 0.5f, {255, 200, 0, 255}},
            {{200, 100, 0, 255}, -2.0f, {0, 0, 0, 0}},
            // Division by zero: lit channels saturate, dark ones stay dark.
            {{200, 1, 0, 255}, 0.0f, {255, 255, 0, 255}},
            {{200, 1, 0, 255}, -0.0f, {255, 255, 0, 255}},
            {{0, 0, 0, 0}, 0.0f, {0, 0, 0, 0}},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.in.ToString() << " / " << c.operand);
            const Colour out = c.in / c.operand;
            ExpectColour(out, c.out.r, c.out.g, c.out.b, c.out.a);
        }
    }

    TEST(Colour, PackedAndTextForms)
    {
        // The alpha byte goes in the top eight bits, followed by red, green and blue, so (1, 2, 3,
        // 4) packs to 0x04010203.
        EXPECT_EQ(Colour(1, 2, 3, 4).ToArgb(), 0x04010203u);
        EXPECT_EQ(Colour(255, 0, 128, 255).ToArgb(), 0xFFFF0080u);
        EXPECT_EQ(Colour(255, 0, 0, 255).ToString(), "255, 0, 0, 255");
        // A default Colour has all four channels at zero.
        EXPECT_EQ(Colour().ToString(), "0, 0, 0, 0");
    }
}
