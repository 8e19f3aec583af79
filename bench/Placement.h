/*
 * Draws random ground positions (y stays 0) for the benchmarks, either spread across the whole map
 * or gathered in a disc around the origin.
 */
#pragma once

#include "shared/Vector.h"

#include <cmath>
#include <random>

namespace vesk::bench
{
    // Uniformly over the whole map, or over a disc of 300 units around one
    // point.
    inline Vector3 RandomPlace(std::mt19937& random, bool clustered)
    {
        constexpr float MapHalfWidth = 16384.0f;
        constexpr float ClusterRadius = 300.0f;
        if (!clustered)
        {
            std::uniform_real_distribution<float> coordinate(-MapHalfWidth, MapHalfWidth);
            return Vector3(coordinate(random), 0.0f, coordinate(random));
        }
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        // The square root spreads points evenly over the disc's area rather than bunching them at
        // the centre; a draw of 0.25 gives radius 150.
        const float radius = ClusterRadius * std::sqrt(unit(random));
        const float angle = 6.2831853f * unit(random);
        return Vector3(radius * std::cos(angle), 0.0f, radius * std::sin(angle));
    }
}
