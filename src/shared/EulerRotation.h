#pragma once

namespace vesk
{
    // An orientation held twice: as a unit quaternion and as cached yaw, pitch
    // and roll in radians (yaw about y, which is up; pitch about x; roll about
    // z). Scripts see it as Angle.
    //
    // The two conversions use different axis orders (angles to quaternion is
    // Y*Z*X, quaternion to angles is Y*X*Z), so with both pitch and roll set a
    // round trip does not give back the same angles. Clients expect exactly
    // these conversions; don't "fix" one to match the other.
    struct EulerRotation
    {
        float x = 0.0f;
        float y = 0.0f;
        float z = 0.0f;
        float w = 1.0f;
        float yaw = 0.0f;
        float pitch = 0.0f;
        float roll = 0.0f;

        EulerRotation() = default;
        EulerRotation(float yaw, float pitch, float roll) : yaw(yaw), pitch(pitch), roll(roll)
        {
            UpdateQuaternion();
        }
        // From a quaternion, scaled to unit length; the angles follow it.
        EulerRotation(float x, float y, float z, float w) : x(x), y(y), z(z), w(w) { Normalize(); }

        // Scales the quaternion to unit length and recomputes the angles.
        void Normalize();

        void UpdateQuaternion();
        void UpdateAngles();

        float GetYaw() const { return yaw; }
        float GetPitch() const { return pitch; }
        float GetRoll() const { return roll; }

        void SetYaw(float value) { yaw = value; UpdateQuaternion(); }
        void SetPitch(float value) { pitch = value; UpdateQuaternion(); }
        void SetRoll(float value) { roll = value; UpdateQuaternion(); }
    };
}
