#pragma once

#include <cstdint>
#include <string>

namespace vesk
{
    // The colour of players, vehicles and chat lines; scripts see it as Color.
    struct Colour
    {
        uint8_t r = 0;
        uint8_t g = 0;
        uint8_t b = 0;
        uint8_t a = 0;

        Colour() = default;
        Colour(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) : r(r), g(g), b(b), a(a) {}
        // From the packed form 0xAARRGGBB (see ToArgb).
        explicit Colour(uint32_t argb)
            : r(uint8_t(argb >> 16)), g(uint8_t(argb >> 8)), b(uint8_t(argb)), a(uint8_t(argb >> 24))
        {
        }

        // Hue in degrees (taken modulo 360), saturation and value in [0, 1]
        // (clamped). Channels are truncated, not rounded; alpha is 255.
        static Colour FromHSV(uint32_t hue, float saturation, float value);

        // Each channel, alpha included, scaled and clamped to [0, 255].
        Colour operator*(float factor) const;
        Colour operator/(float divisor) const;

        // "r, g, b, a" in decimal.
        std::string ToString() const;

        // 0xAARRGGBB: the packed form inside marshalled script values.
        uint32_t ToArgb() const
        {
            return uint32_t(a) << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
        }
    };
}
