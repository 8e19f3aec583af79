/*
 * Binds the Vector3 and Vector2 types for scripts: constructors, component properties, arithmetic
 * metamethods, lengths, dot products and distances. The distance and dot functions appear both as
 * methods and as static functions in each class's scope. After both classes are registered, named
 * constants such as Zero and Up are stored as fields of each class table.
 */
#include "api/Api.h"
#include "shared/Vector.h"

#include <Eigen/Geometry>
#include <luabind/luabind.hpp>
#include <luabind/object.hpp>

#include <cmath>
#include <cstdio>
#include <string>

namespace vesk::api
{
    namespace
    {
        // Eigen's own normalize leaves a zero vector alone; scripts get the
        // plain division, so a zero vector turns into NaNs as it would by hand.
        template <typename V>
        void Normalize(V& v) { v *= 1.0f / v.norm(); }
        // Unlike Normalize, returns a new vector; a zero vector gives NaNs in the same way, since
        // 0/0 is NaN.
        template <typename V>
        V Normalized(const V& v) { return v / v.norm(); }

        template <typename V>
        float Length(const V& v) { return v.norm(); }
        template <typename V>
        float LengthSqr(const V& v) { return v.squaredNorm(); }
        template <typename V>
        float Dot(const V& a, const V& b) { return a.dot(b); }
        // Distance is symmetric, so the order of the arguments does not change the result.
        template <typename V>
        float Distance(const V& a, const V& b) { return (b - a).norm(); }
        template <typename V>
        float DistanceSqr(const V& a, const V& b) { return (b - a).squaredNorm(); }

        // Measures on the x-z plane and ignores y. For example, (1,5,2) to (4,-3,6) gives 3*3 +
        // 4*4 = 25, and Distance2D gives 5.
        float DistanceSqr2D(const Vector3& a, const Vector3& b)
        {
            const float dx = b.x() - a.x();
            const float dz = b.z() - a.z();
            return dx * dx + dz * dz;
        }
        float Distance2D(const Vector3& a, const Vector3& b) { return std::sqrt(DistanceSqr2D(a, b)); }
        Vector3 Cross(const Vector3& a, const Vector3& b) { return a.cross(b); }

        // Eigen's fuzzy compare at 1e-5: |a-b|^2 <= 1e-10 * min(|a|^2, |b|^2),
        // so a zero vector equals only an exact zero.
        template <typename V>
        bool Equal(const V& a, const V& b) { return a.isApprox(b, 1e-5f); }
        template <typename V>
        V Add(const V& a, const V& b) { return a + b; }
        template <typename V>
        V Subtract(const V& a, const V& b) { return a - b; }
        template <typename V>
        V Scale(const V& v, float n) { return v * n; }
        // Lets scripts write 2 * v as well as v * 2; luabind picks the overload by argument types.
        template <typename V>
        V ScaleLeft(float n, const V& v) { return v * n; }
        // Division by zero follows float rules and gives infinities or NaNs.
        template <typename V>
        V Divide(const V& v, float n) { return v / n; }
        template <typename V>
        V Negate(const V& v) { return -v; }

        std::string ToString(const Vector3& v)
        {
            char text[128];
            // %f prints six decimals, so (1, 2.5, 0) becomes "1.000000, 2.500000, 0.000000";
            // snprintf cuts off anything past the buffer.
            std::snprintf(text, sizeof(text), "%f, %f, %f", double(v.x()), double(v.y()), double(v.z()));
            return text;
        }
        std::string ToString(const Vector2& v)
        {
            char text[96];
            std::snprintf(text, sizeof(text), "%f, %f", double(v.x()), double(v.y()));
            return text;
        }

        // The index is fixed at compile time, so each property gets its own getter and setter.
        template <typename V, int I>
        float Get(const V& v) { return v[I]; }
        template <typename V, int I>
        void Set(V& v, float value) { v[I] = value; }

        // The common part of both classes, in their registration order.
        template <typename V>
        luabind::class_<V>& AddArithmetic(luabind::class_<V>& cls)
        {
            // The cast picks the ToString overload that matches V.
            return cls.def("__tostring", static_cast<std::string (*)(const V&)>(&ToString))
                .def("__eq", &Equal<V>)
                .def("__add", &Add<V>)
                .def("__sub", &Subtract<V>)
                .def("__mul", &Scale<V>)
                .def("__mul", &ScaleLeft<V>)
                .def("__div", &Divide<V>)
                .def("__unm", &Negate<V>)
                .def("Length", &Length<V>)
                .def("LengthSqr", &LengthSqr<V>)
                .def("Normalize", &Normalize<V>)
                .def("Normalized", &Normalized<V>)
                .def("Dot", &Dot<V>);
        }

        // Looks up the class table that luabind placed in the globals and sets each constant as a
        // field, so scripts read, for example, Vector3.Up.
        template <typename V>
        void StoreConstants(lua_State* L, const char* className,
                            std::initializer_list<std::pair<const char*, V>> constants)
        {
            luabind::object cls = luabind::globals(L)[className];
            for (const auto& [name, value] : constants)
                cls[name] = value;
        }
    }

    void RegisterVectors(lua_State* L)
    {
        using luabind::constructor;
        using luabind::def;

        luabind::class_<Vector3> vector3("Vector3");
        // Static forms such as Vector3.Distance(a, b), alongside the method forms added below.
        vector3.scope[def("DistanceSqr2D", &DistanceSqr2D), def("DistanceSqr", &DistanceSqr<Vector3>),
                      def("Distance2D", &Distance2D), def("Distance", &Distance<Vector3>), def("Cross", &Cross),
                      def("Dot", &Dot<Vector3>)];
        vector3.def(constructor<>())
            .def(constructor<float, float, float>())
            .property("x", &Get<Vector3, 0>, &Set<Vector3, 0>)
            .property("y", &Get<Vector3, 1>, &Set<Vector3, 1>)
            .property("z", &Get<Vector3, 2>, &Set<Vector3, 2>);
        AddArithmetic(vector3)
            .def("Cross", &Cross)
            .def("Distance", &Distance<Vector3>)
            .def("Distance2D", &Distance2D)
            .def("DistanceSqr", &DistanceSqr<Vector3>)
            .def("DistanceSqr2D", &DistanceSqr2D);

        luabind::class_<Vector2> vector2("Vector2");
        vector2.scope[def("DistanceSqr", &DistanceSqr<Vector2>), def("Distance", &Distance<Vector2>),
                      def("Dot", &Dot<Vector2>)];
        vector2.def(constructor<>())
            .def(constructor<float, float>())
            .property("x", &Get<Vector2, 0>, &Set<Vector2, 0>)
            .property("y", &Get<Vector2, 1>, &Set<Vector2, 1>);
        AddArithmetic(vector2).def("Distance", &Distance<Vector2>).def("DistanceSqr", &DistanceSqr<Vector2>);

        // Both classes must be in the globals before StoreConstants looks them up.
        luabind::module(L)[vector3, vector2];

        // Vector2's y axis grows downward (Up is y = -1), while Vector3 has Up at +y and Forward
        // at -z.
        StoreConstants<Vector2>(L, "Vector2",
                                {{"Zero", Vector2(0, 0)},
                                 {"One", Vector2(1, 1)},
                                 {"Up", Vector2(0, -1)},
                                 {"Down", Vector2(0, 1)},
                                 {"Left", Vector2(-1, 0)},
                                 {"Right", Vector2(1, 0)}});
        StoreConstants<Vector3>(L, "Vector3",
                                {{"Zero", Vector3(0, 0, 0)},
                                 {"One", Vector3(1, 1, 1)},
                                 {"Forward", Vector3(0, 0, -1)},
                                 {"Backward", Vector3(0, 0, 1)},
                                 {"Up", Vector3(0, 1, 0)},
                                 {"Down", Vector3(0, -1, 0)},
                                 {"Left", Vector3(-1, 0, 0)},
                                 {"Right", Vector3(1, 0, 0)}});
    }
}
