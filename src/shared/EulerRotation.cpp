/*
 * Converts between the quaternion and the cached yaw, pitch and roll of EulerRotation.
 * UpdateQuaternion builds the quaternion from the angles, UpdateAngles reads the angles back from
 * it, and Normalize rescales the quaternion first.
 */
#include "shared/EulerRotation.h"

#include <cmath>

namespace vesk
{
    void EulerRotation::UpdateQuaternion()
    {
        // Quaternions use half angles. For example, yaw π/2 with no pitch or roll gives x 0, y √½,
        // z 0, w √½.
        const double sr = std::sin(roll / 2.0), cr = std::cos(roll / 2.0);
        const double sp = std::sin(pitch / 2.0), cp = std::cos(pitch / 2.0);
        const double sy = std::sin(yaw / 2.0), cy = std::cos(yaw / 2.0);

        x = static_cast<float>(sy * cp * sr + cy * sp * cr);
        y = static_cast<float>(sy * cp * cr + cy * sp * sr);
        z = static_cast<float>(cy * cp * sr - sy * sp * cr);
        w = static_cast<float>(cy * cp * cr - sy * sp * sr);

        // Dividing by the length removes the rounding left by the float casts.
        const float length = std::sqrt(x * x + y * y + z * z + w * w);
        x /= length;
        y /= length;
        z /= length;
        w /= length;
    }

    void EulerRotation::Normalize()
    {
        const float scale = 1.0f / std::sqrt(x * x + y * y + z * z + w * w);
        x *= scale;
        y *= scale;
        z *= scale;
        w *= scale;
        UpdateAngles();
    }

    void EulerRotation::UpdateAngles()
    {
        const double dx = x, dy = y, dz = z, dw = w;
        // c is the sine of the pitch in this axis order, so its absolute value reaching 0.9999
        // means within about 0.8 degrees of straight up or down.
        const double c = 2.0 * dw * dx - 2.0 * dz * dy;

        // Close to straight up or down yaw and roll turn about the same axis;
        // put it all into yaw.
        if (c > 0.9999)
        {
            pitch = static_cast<float>(M_PI / 2.0);
            roll = 0.0f;
            yaw = static_cast<float>(2.0 * std::atan2(dy, dw));
        }
        else if (c < -0.9999)
        {
            pitch = static_cast<float>(-M_PI / 2.0);
            roll = 0.0f;
            yaw = static_cast<float>(-2.0 * std::atan2(dy, dw));
        }
        else
        {
            yaw = static_cast<float>(std::atan2(2.0 * dw * dy + 2.0 * dz * dx, 1.0 - (2.0 * dy * dy + 2.0 * dx * dx)));
            // In this branch |c| stays under 0.9999, so asin always has a valid argument.
            pitch = static_cast<float>(std::asin(c));
            roll = static_cast<float>(std::atan2(2.0 * dw * dz + 2.0 * dy * dx, 1.0 - (2.0 * dz * dz + 2.0 * dx * dx)));
        }
    }
}
