/*
 * Exposes EulerRotation to Lua as the class Angle. Each operation converts the stored x, y, z, w
 * components to an Eigen quaternion, works on that, and builds a new EulerRotation from the
 * result. Properties read and write either the yaw, pitch and roll or the raw components. Free
 * functions sit in the class scope, and the metamethods give scripts equality, negation and
 * multiplication.
 */
#include "api/Api.h"
#include "shared/EulerRotation.h"
#include "shared/Vector.h"

#include <Eigen/Geometry>
#include <luabind/luabind.hpp>

#include <cmath>
#include <cstdio>
#include <string>

namespace vesk::api
{
    namespace
    {
        // Eigen's constructor takes w first, while FromQuaternion hands EulerRotation x, y, z, w;
        // swapping either order would scramble every result.
        Eigen::Quaternionf ToQuaternion(const EulerRotation& a) { return Eigen::Quaternionf(a.w, a.x, a.y, a.z); }

        // Every rotation built from quaternion arithmetic is scaled back to unit
        // length before its angles are recomputed.
        EulerRotation FromQuaternion(const Eigen::Quaternionf& q) { return EulerRotation(q.x(), q.y(), q.z(), q.w()); }

        EulerRotation Multiply(const EulerRotation& a, const EulerRotation& b)
        {
            // As with rotation matrices, the product applies b first and then a to a vector.
            return FromQuaternion(ToQuaternion(a) * ToQuaternion(b));
        }

        // Through the rotation matrix of the quaternion as stored, unit or not.
        Vector3 Rotate(const EulerRotation& a, const Vector3& v) { return ToQuaternion(a).toRotationMatrix() * v; }

        // Eigen divides the conjugate by the squared norm, so a non-unit rotation still gets a
        // true inverse.
        EulerRotation Inverse(const EulerRotation& a) { return FromQuaternion(ToQuaternion(a).inverse()); }

        // The quaternions as 4-vectors: a quaternion and its negation are the
        // same rotation but are not equal.
        bool Equal(const EulerRotation& a, const EulerRotation& b)
        {
            // Relative tolerance: the norm of the difference must be within 1e-5 of the smaller
            // norm.
            return ToQuaternion(a).coeffs().isApprox(ToQuaternion(b).coeffs(), 1e-5f);
        }

        float Dot(const EulerRotation& a, const EulerRotation& b)
        {
            // The identity with itself gives 1 and with its negation -1, though both describe the
            // same rotation.
            return ToQuaternion(a).coeffs().dot(ToQuaternion(b).coeffs());
        }

        std::string FormatAngles(double yaw, double pitch, double roll)
        {
            char text[160];
            // %f prints six decimals: a yaw of 0.5 becomes "0.500000".
            std::snprintf(text, sizeof(text), "%f, %f, %f", yaw, pitch, roll);
            return text;
        }

        std::string ToString(const EulerRotation& a) { return FormatAngles(a.yaw, a.pitch, a.roll); }

        std::string DegreesString(const EulerRotation& a)
        {
            // The stored angles are radians here: a yaw of pi/2 prints as 90.000000.
            constexpr double toDegrees = 180.0 / 3.141592653589793;
            return FormatAngles(a.yaw * toDegrees, a.pitch * toDegrees, a.roll * toDegrees);
        }

        // The axis is used as given: an axis longer than 1 weights the vector
        // part before the scaling to unit length.
        EulerRotation AngleAxis(float angle, const Vector3& axis)
        {
            // Half-angle form: an angle of pi about (0, 1, 0) gives w = cos(pi/2), about 0, and y
            // = 1.
            const Vector3 v = axis * std::sin(angle / 2.0f);
            return FromQuaternion(Eigen::Quaternionf(std::cos(angle / 2.0f), v.x(), v.y(), v.z()));
        }

        EulerRotation FromVectors(const Vector3& a, const Vector3& b)
        {
            // Eigen normalizes a and b itself, so only their directions count.
            return FromQuaternion(Eigen::Quaternionf::FromTwoVectors(a, b));
        }

        EulerRotation Slerp(const EulerRotation& a, const EulerRotation& b, float t)
        {
            return FromQuaternion(ToQuaternion(a).slerp(t, ToQuaternion(b)));
        }

        float GetYaw(const EulerRotation& a) { return a.yaw; }
        float GetPitch(const EulerRotation& a) { return a.pitch; }
        float GetRoll(const EulerRotation& a) { return a.roll; }
        void SetYaw(EulerRotation& a, float value) { a.SetYaw(value); }
        void SetPitch(EulerRotation& a, float value) { a.SetPitch(value); }
        void SetRoll(EulerRotation& a, float value) { a.SetRoll(value); }

        // A quaternion component is stored as given, without scaling; the
        // angles follow.
        template <float EulerRotation::*Component>
        float GetComponent(const EulerRotation& a) { return a.*Component; }
        template <float EulerRotation::*Component>
        void SetComponent(EulerRotation& a, float value)
        {
            a.*Component = value;
            a.UpdateAngles();
        }
    }

    void RegisterAngle(lua_State* L)
    {
        using luabind::constructor;
        using luabind::def;

        luabind::class_<EulerRotation> angle("Angle");
        // Scoped functions are called on the class, as Angle.Slerp(a, b, t), not on an instance.
        angle.scope[def("FromVectors", &FromVectors), def("Slerp", &Slerp), def("Dot", &Dot),
                    def("AngleAxis", &AngleAxis), def("Inverse", &Inverse)];
        angle.def(constructor<>())
            .def(constructor<float, float, float>())
            .def(constructor<float, float, float, float>())
            .property("yaw", &GetYaw, &SetYaw)
            .property("pitch", &GetPitch, &SetPitch)
            .property("roll", &GetRoll, &SetRoll)
            .property("x", &GetComponent<&EulerRotation::x>, &SetComponent<&EulerRotation::x>)
            .property("y", &GetComponent<&EulerRotation::y>, &SetComponent<&EulerRotation::y>)
            .property("z", &GetComponent<&EulerRotation::z>, &SetComponent<&EulerRotation::z>)
            .property("w", &GetComponent<&EulerRotation::w>, &SetComponent<&EulerRotation::w>)
            .def("__tostring", &ToString)
            .def("__eq", &Equal)
            .def("__unm", &Inverse)
            .def("__mul", &Multiply)
            .def("__mul", &Rotate)
            .def("DegreesString", &DegreesString)
            .def("Inverse", &Inverse)
            .def("Dot", &Dot);
        luabind::module(L)[angle];
    }
}
