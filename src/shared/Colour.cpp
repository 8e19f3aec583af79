/*
 * Builds and transforms RGBA colours with byte channels: conversion from hue, saturation and
 * value, scaling of each channel by a float with clamping, and a decimal text form. Every
 * float-to-byte step goes through a clamp or a value already in [0, 1], so the integer conversion
 * never sees a value outside a byte.
 */
#include "shared/Colour.h"

#include <cstdio>

namespace vesk
{
    namespace
    {
        // NaN counts as the low end so a bad script number never reaches the
        // float-to-integer conversion.
        float Clamp01(float v)
        {
            if (!(v > 0.0f))
                return 0.0f;
            return v > 1.0f ? 1.0f : v;
        }

        // Truncates within [0, 255], with NaN and negatives giving 0: 127.9 gives 127, and -3
        // gives 0.
        uint8_t ClampToByte(float v)
        {
            if (!(v > 0.0f))
                return 0;
            if (v >= 255.0f)
                return 255;
            return static_cast<uint8_t>(v);
        }

        uint8_t ChannelByte(float c)
        {
            return static_cast<uint8_t>(c * 255.0f);
        }
    }

    Colour Colour::FromHSV(uint32_t hue, float saturation, float value)
    {
        const uint32_t h = hue % 360;
        const float s = Clamp01(saturation);
        const float v = Clamp01(value);

        // Hue 90 gives sector 1 and f 0.5, so with s = v = 1, p is 0 and q and t are 0.5, which
        // yields the colour 127, 255, 0, 255.
        const uint32_t sector = h / 60;
        const float f = static_cast<float>(h) / 60.0f - static_cast<float>(sector);

        const float p = v * (1.0f - s);
        const float q = v * (1.0f - s * f);
        const float t = v * (1.0f - s * (1.0f - f));

        float red, green, blue;
        switch (sector)
        {
        case 0: red = v; green = t; blue = p; break;
        case 1: red = q; green = v; blue = p; break;
        case 2: red = p; green = v; blue = t; break;
        case 3: red = p; green = q; blue = v; break;
        case 4: red = t; green = p; blue = v; break;
        // Only sector 5 lands here, since h is below 360.
        default: red = v; green = p; blue = q; break;
        }
        return Colour(ChannelByte(red), ChannelByte(green), ChannelByte(blue), 255);
    }

    Colour Colour::operator*(float factor) const
    {
        return Colour(ClampToByte(r * factor), ClampToByte(g * factor), ClampToByte(b * factor),
                      ClampToByte(a * factor));
    }

    Colour Colour::operator/(float divisor) const
    {
        // Dividing by either zero saturates every lit channel, whatever the sign.
        if (divisor == 0.0f)
        {
            auto saturate = [](uint8_t c) -> uint8_t { return c ? 255 : 0; };
            return Colour(saturate(r), saturate(g), saturate(b), saturate(a));
        }
        // A negative divisor makes every channel 0, because ClampToByte takes negatives to 0.
        return Colour(ClampToByte(r / divisor), ClampToByte(g / divisor), ClampToByte(b / divisor),
                      ClampToByte(a / divisor));
    }

    std::string Colour::ToString() const
    {
        char text[32];
        std::snprintf(text, sizeof(text), "%u, %u, %u, %u", unsigned(r), unsigned(g), unsigned(b), unsigned(a));
        return text;
    }
}
