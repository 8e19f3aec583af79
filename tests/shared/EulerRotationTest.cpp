/*
 * Checks EulerRotation's two conversions. The constructor and setters build the quaternion from
 * yaw, pitch and roll. UpdateAngles derives the angles back from the quaternion fields.
 * Single-axis turns round-trip, but mixed angles do not, because the two directions use different
 * axis orders. Near straight up or down, UpdateAngles puts all the turn into yaw.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "shared/EulerRotation.h"

using vesk::EulerRotation;

namespace
{
    // The float nearest to pi / 2, so that exact comparisons against the stored pitch match.
    constexpr float HalfPi = 1.5707964f;

    // Writes the quaternion fields directly and lets UpdateAngles derive the angles from them.
    EulerRotation FromQuaternion(float x, float y, float z, float w)
    {
        EulerRotation r;
        r.x = x;
        r.y = y;
        r.z = z;
        r.w = w;
        r.UpdateAngles();
        return r;
    }

    TEST(EulerRotation, DefaultIsIdentity)
    {
        // The default is the identity quaternion (0, 0, 0, 1) with all three angles zero.
        const EulerRotation r;
        EXPECT_EQ(r.x, 0.0f);
        EXPECT_EQ(r.y, 0.0f);
        EXPECT_EQ(r.z, 0.0f);
        EXPECT_EQ(r.w, 1.0f);
        EXPECT_EQ(r.GetYaw(), 0.0f);
        EXPECT_EQ(r.GetPitch(), 0.0f);
        EXPECT_EQ(r.GetRoll(), 0.0f);
    }

    struct QuaternionCase
    {
        float yaw, pitch, roll;
        float x, y, z, w;
    };

    TEST(EulerRotation, AnglesToQuaternion)
    {
        const float s = std::sqrt(0.5f);
        // s = sqrt(0.5) is both sin and cos of pi / 4. So a quarter turn about one axis puts s in
        // that axis's component and in w.
        const QuaternionCase cases[] = {
            {HalfPi, 0, 0, 0, s, 0, s},   // yaw turns about y
            {0, HalfPi, 0, s, 0, 0, s},   // pitch about x
            {0, 0, HalfPi, 0, 0, s, s},   // roll about z
            // Y*Z*X: yaw, then roll, then pitch.
            {0.3f, 0.2f, 0.1f, 0.10602051f, 0.15343931f, 0.0342708f, 0.98185617f},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c.yaw << ", " << c.pitch << ", " << c.roll);
            const EulerRotation r(c.yaw, c.pitch, c.roll);
            EXPECT_NEAR(r.x, c.x, 1e-6);
            EXPECT_NEAR(r.y, c.y, 1e-6);
            EXPECT_NEAR(r.z, c.z, 1e-6);
            EXPECT_NEAR(r.w, c.w, 1e-6);
            // The resulting quaternion must have unit length.
            EXPECT_NEAR(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w, 1.0f, 1e-6);
            // The given angles are kept, not recomputed.
            EXPECT_EQ(r.GetYaw(), c.yaw);
            EXPECT_EQ(r.GetPitch(), c.pitch);
            EXPECT_EQ(r.GetRoll(), c.roll);
        }
    }

    TEST(EulerRotation, SingleAxisRotationsRoundTrip)
    {
        // Each case turns about one axis only, and yaw may go past pi / 2 in either direction.
        const float cases[][3] = {
            {1.0f, 0, 0}, {-2.5f, 0, 0}, {3.0f, 0, 0},
            {0, 0.7f, 0}, {0, -1.2f, 0},
            {0, 0, 0.4f}, {0, 0, -2.9f},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << c[0] << ", " << c[1] << ", " << c[2]);
            EulerRotation r(c[0], c[1], c[2]);
            r.UpdateAngles();
            EXPECT_NEAR(r.GetYaw(), c[0], 1e-5);
            EXPECT_NEAR(r.GetPitch(), c[1], 1e-5);
            EXPECT_NEAR(r.GetRoll(), c[2], 1e-5);
        }
    }

    TEST(EulerRotation, PitchAndRollTogetherDoNotRoundTrip)
    {
        // The two conversions use different axis orders.
        EulerRotation r(0.3f, 0.2f, 0.1f);
        r.UpdateAngles();
        // The constructor applies the angles in Y*Z*X order, but UpdateAngles reads them back in
        // another order. So (0.3, 0.2, 0.1) returns as about (0.3202, 0.1990, 0.1020).
        EXPECT_NEAR(r.GetYaw(), 0.3202f, 1e-4);
        EXPECT_NEAR(r.GetPitch(), 0.1990f, 1e-4);
        EXPECT_NEAR(r.GetRoll(), 0.1020f, 1e-4);
    }

    TEST(EulerRotation, StraightUpOrDownPutsEverythingIntoYaw)
    {
        // 2wx - 2zy = 0.99995: past the threshold, though asin would not give pi/2.
        const float h = std::sqrt(0.499975f);
        EulerRotation up = FromQuaternion(h, 0, 0, h);
        // Past the threshold, pitch is set to exactly HalfPi. Roll and yaw are 0 because y and z
        // are zero.
        EXPECT_EQ(up.GetPitch(), HalfPi);
        EXPECT_EQ(up.GetRoll(), 0.0f);
        EXPECT_EQ(up.GetYaw(), 0.0f);

        EulerRotation down = FromQuaternion(-h, 0, 0, h);
        EXPECT_EQ(down.GetPitch(), -HalfPi);
        EXPECT_EQ(down.GetRoll(), 0.0f);

        // Yaw then pitch straight up: yaw comes back as 2 atan2(y, w).
        EulerRotation turned(0.5f, HalfPi, 0.0f);
        turned.UpdateAngles();
        EXPECT_EQ(turned.GetPitch(), HalfPi);
        EXPECT_EQ(turned.GetRoll(), 0.0f);
        EXPECT_NEAR(turned.GetYaw(), 0.5f, 1e-5);

        EulerRotation turnedDown(0.5f, -HalfPi, 0.0f);
        turnedDown.UpdateAngles();
        EXPECT_EQ(turnedDown.GetPitch(), -HalfPi);
        EXPECT_EQ(turnedDown.GetRoll(), 0.0f);
        EXPECT_NEAR(turnedDown.GetYaw(), -0.5f, 1e-5);  // -2 atan2(y, w)
    }

    TEST(EulerRotation, SettersRebuildTheQuaternion)
    {
        EulerRotation r;
        // Each setter changes one angle and rebuilds the quaternion from all three. So yaw is
        // reset to 0 before pitch is set, leaving a pitch-only quaternion.
        r.SetYaw(HalfPi);
        EXPECT_NEAR(r.y, std::sqrt(0.5f), 1e-6);
        EXPECT_NEAR(r.w, std::sqrt(0.5f), 1e-6);

        r.SetYaw(0.0f);
        r.SetPitch(HalfPi);
        EXPECT_NEAR(r.x, std::sqrt(0.5f), 1e-6);
        EXPECT_NEAR(r.y, 0.0f, 1e-6);

        r.SetPitch(0.0f);
        r.SetRoll(HalfPi);
        EXPECT_NEAR(r.z, std::sqrt(0.5f), 1e-6);
        EXPECT_NEAR(r.x, 0.0f, 1e-6);
        // The getter returns the value that was set, not one recomputed from the quaternion.
        EXPECT_EQ(r.GetRoll(), HalfPi);
    }
}
