#include "api/Api.h"
#include "api/Transforms.h"
#include "shared/EulerRotation.h"
#include "shared/Vector.h"

#include <Eigen/Geometry>
#include <luabind/luabind.hpp>
#include <luabind/return_reference_to_policy.hpp>

namespace vesk::api
{
    namespace
    {
        Transform2& Rotate2(Transform2& t, float radians)
        {
            t.rotate(Eigen::Rotation2Df(radians));
            return t;
        }

        Transform3& Rotate3(Transform3& t, const EulerRotation& a)
        {
            t.rotate(Eigen::Quaternionf(a.w, a.x, a.y, a.z).toRotationMatrix());
            return t;
        }

        // Rotate, Scale and Translate multiply on the right, so each acts
        // before what the transform already holds.
        template <typename T>
        T& ScaleBy(T& t, float s)
        {
            t.scale(s);
            return t;
        }

        template <typename T, typename V>
        T& ScaleByVector(T& t, const V& v)
        {
            t.scale(v);
            return t;
        }

        template <typename T, typename V>
        T& Translate(T& t, const V& v)
        {
            t.translate(v);
            return t;
        }

        // No check for a singular linear part: scripts get infinities or NaNs.
        template <typename T>
        T& Invert(T& t)
        {
            t = t.inverse(Eigen::Affine);
            return t;
        }

        template <typename T>
        void SetIdentity(T& t) { t.setIdentity(); }

        template <typename T>
        T Multiply(const T& a, const T& b) { return a * b; }

        template <typename T, typename V>
        V Apply(const T& t, const V& v) { return t * v; }

        template <typename T>
        T MakeIdentity() { return T::Identity(); }

        // The class goes in first under its name; the global function of the
        // same name then replaces it in the global table, so scripts make
        // transforms by calling the function.
        template <typename T, typename V, typename R>
        void RegisterTransform(lua_State* L, const char* name, T& (*rotate)(T&, R))
        {
            using luabind::def;
            luabind::class_<T> cls(name);
            cls.def("Rotate", rotate, luabind::return_reference_to(_1));
            cls
                .def("__mul", &Multiply<T>)
                .def("__mul", &Apply<T, V>)
                .def("SetIdentity", &SetIdentity<T>)
                .def("Scale", &ScaleBy<T>, luabind::return_reference_to(_1))
                .def("Scale", &ScaleByVector<T, V>, luabind::return_reference_to(_1))
                .def("Translate", &Translate<T, V>, luabind::return_reference_to(_1))
                .def("Invert", &Invert<T>, luabind::return_reference_to(_1));
            luabind::module(L)[cls, def(name, &MakeIdentity<T>)];
        }
    }

    void RegisterTransform2(lua_State* L) { RegisterTransform<Transform2, Vector2, float>(L, "Transform2", &Rotate2); }

    void RegisterTransform3(lua_State* L)
    {
        RegisterTransform<Transform3, Vector3, const EulerRotation&>(L, "Transform3", &Rotate3);
    }
}
