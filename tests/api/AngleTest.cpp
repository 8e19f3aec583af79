/*
 * Runs Lua snippets against the scripting API's Angle, Transform2 and Transform3 classes and math
 * helpers, and checks each result as text, or the error text for snippets that must fail. The
 * snippets in one test share one Lua state. The Angle cases pin the argument order, the identity,
 * equality, composition, rotation of vectors and interpolation. The transform cases pin that the
 * building calls change the object in place, and which call acts first on a point.
 */
#include "api/Api.h"
#include "api/Snippets.h"
#include "support/LuaHarness.h"

namespace
{
    using vesk::test::ExpectSnippets;
    using vesk::test::LuaHarness;

    // Unary minus and Inverse give the same result, and a rotation times either one is the
    // identity. Two yaws about the same axis add, so 0.3 composed with itself equals 0.6. The axis
    // given to AngleAxis is not normalised: length 2 gives a yaw of 2.2143, not the π/2 that the
    // unit axis gives. FromVectors ignores the vectors' lengths and still handles opposite
    // vectors.
    TEST(AngleScript, ConstructorsPropertiesOperatorsAndStatics)
    {
        LuaHarness harness;
        // Three arguments are yaw, pitch and roll, while four set x, y, z and w directly; the
        // identity has w = 1. A w scaled to 2 still equals the identity, but w = -1 does not, so
        // equality does not treat a quaternion and its negation as one rotation. Setting w leaves
        // x, y and z as they were, and the yaw read back changes.
        ExpectSnippets(harness, {
            {"return tostring(Angle())", "0.000000, 0.000000, 0.000000"},
            {"local a = Angle() return a.x + a.y + a.z .. ' ' .. a.w", "0 1"},
            {"return Angle(1, 0, 0).yaw", "1"},
            {"return Angle(0, 0, 0, 2) == Angle()", "true"},
            {"return Angle(0, 0, 0, 1) == Angle(0, 0, 0, -1)", "false"},
            {"return tostring(Angle(math.pi, 0, 0))", "3.141593, 0.000000, 0.000000"},
            {"return Angle(math.pi, 0, 0):DegreesString()", "180.000005, 0.000000, 0.000000"},
            {"local a = Angle(0.5, 0.2, 0.1) return a * a:Inverse() == Angle()", "true"},
            {"local a = Angle(0.5, 0.2, 0.1) return a * -a == Angle() and Angle.Inverse(a) == -a", "true"},
            {"local a = Angle(0.3, 0, 0) return a * a == Angle(0.6, 0, 0)", "true"},
            {"return Angle(0.5, 0.2, 0.1):Dot(Angle(0.5, 0.2, 0.1))", "1"},
            {"return Angle.Dot(Angle(0, 0, 0, 1), Angle(0, 0, 0, -1))", "-1"},
            // A yaw of a quarter turn about y (up) takes +x to -z.
            {"local v = Angle(math.pi / 2, 0, 0) * Vector3(1, 0, 0) return v == Vector3(0, 0, -1)", "true"},
            {"return string.format('%.4f', Angle.AngleAxis(math.pi / 2, Vector3(0, 2, 0)).yaw)", "2.2143"},
            {"return Angle.AngleAxis(math.pi / 2, Vector3(0, 1, 0)) == Angle(math.pi / 2, 0, 0)", "true"},
            {"return Angle.FromVectors(Vector3(1, 0, 0), Vector3(0, 0, -2)) == Angle(math.pi / 2, 0, 0)", "true"},
            {"return Angle.FromVectors(Vector3(1, 0, 0), Vector3(-1, 0, 0)) * Vector3(1, 0, 0) == Vector3(-1, 0, 0)",
             "true"},
            {"local a, b = Angle(0.1, 0, 0), Angle(1, 0, 0) return Angle.Slerp(a, b, 0) == a", "true"},
            {"local a, b = Angle(0.1, 0, 0), Angle(1, 0, 0) return Angle.Slerp(a, b, 1) == b", "true"},
            {"local a, b = Angle(0.2, 0, 0), Angle(0.6, 0, 0) return Angle.Slerp(a, b, 0.5) == Angle(0.4, 0, 0)", "true"},
            // Along the shorter arc: with a negative dot product the end is b negated.
            {"local a, b = Angle(), Angle(0, 0.6, 0, -0.8) local r = Angle.Slerp(a, b, 1)"
             " return tostring(r == b) .. ' ' .. tostring(r == Angle(0, -0.6, 0, 0.8))", "false true"},
            {"local a = Angle() a.yaw = math.pi / 2 return a == Angle(math.pi / 2, 0, 0)", "true"},
            {"local a = Angle(0.4, 0, 0) a.pitch = 0.2 a.roll = 0.1 return a == Angle(0.4, 0.2, 0.1)", "true"},
            {"local a = Angle(0.5, 0, 0) local x, y, z = a.x, a.y, a.z a.w = 2"
             " return a.w == 2 and a.x == x and a.y == y and a.z == z and a.yaw ~= 0.5", "true"},
            {"return Angle().__type", "Angle"},
            vesk::test::Fails("return Angle() + Angle()", "No such operator defined"),
            vesk::test::Fails("return Angle() / 2", "No such operator defined"),
            vesk::test::Fails("return 2 * Angle()", "No matching overload found, candidates:\n"
                                                   "    Vector3 Angle * Vector3\n"
                                                   "    Angle Angle * Angle"),
        });
    }

    // Rotate, Scale and Translate change the transform and return it, so a chain builds one
    // object, and each later call acts first on the point. Worked: Scale(2):Translate(1, 1, 1)
    // moves (1, 0, 0) to (2, 1, 1), then doubles it to (4, 2, 2).
    TEST(TransformScript, InPlaceChainsProductsAndInverse)
    {
        LuaHarness harness;
        // Invert changes the transform in place, which is why each inverse case builds a second,
        // untouched copy U. A zero scale inverts to NaN components, seen as v.x == v.x being
        // false, and raises no error. SetIdentity returns nil, so it ends a chain.
        ExpectSnippets(harness, {
            {"return tostring(Transform2() * Vector2(3, 4))", "3.000000, 4.000000"},
            {"return tostring(Transform3() * Vector3(1, 2, 3))", "1.000000, 2.000000, 3.000000"},
            {"return Transform2():Rotate(math.pi / 2) * Vector2(1, 0) == Vector2(0, 1)", "true"},
            {"return tostring(Transform3():Scale(Vector3(2, 3, 4)):Translate(Vector3(1, 1, 1)) * Vector3(0, 0, 0))",
             "2.000000, 3.000000, 4.000000"},
            {"return tostring(Transform3():Scale(2):Translate(Vector3(1, 1, 1)) * Vector3(1, 0, 0))",
             "4.000000, 2.000000, 2.000000"},
            {"local v, a = Vector3(5, 0, 0), Angle(0.7, 0.1, 0) local p = Vector3(1, 2, 3)"
             " return Transform3():Translate(v):Rotate(a) * p == v + a * p", "true"},
            {"local T = Transform3() local r = T:Rotate(Angle(1, 0, 0)) r:Scale(3)"
             " return rawequal(r, T) and (T * Vector3(1, 0, 0)):Length()", "3"},
            {"local function make() return Transform3():Rotate(Angle(0.3, 0.2, 0.1)):Scale(Vector3(2, 3, 4))"
             ":Translate(Vector3(1, -2, 5)) end"
             " local T, U, v = make(), make(), Vector3(7, 8, 9) T:Invert() return T * (U * v) == v", "true"},
            {"local function make() return Transform2():Rotate(0.3):Scale(Vector2(2, 3)):Translate(Vector2(1, -2)) end"
             " local T, U, v = make(), make(), Vector2(7, 8) T:Invert() return T * (U * v) == v", "true"},
            {"local T, U = Transform2():Rotate(0.5), Transform2():Translate(Vector2(1, 2)) local p = Vector2(3, 1)"
             " return (T * U) * p == T * (U * p)", "true"},
            {"local T = Transform3():Scale(0):Invert() local v = T * Vector3(1, 1, 1) return v.x == v.x", "false"},
            {"local T = Transform3():Scale(5) local r = T:SetIdentity()"
             " return tostring(r) .. ' ' .. tostring(T * Vector3(1, 1, 1))", "nil 1.000000, 1.000000, 1.000000"},
            {"return Transform2().__type .. Transform3().__type", "Transform2Transform3"},
            {"return tostring(Transform3())", "Transform3"},
            vesk::test::Fails("return Transform2() == Transform2()", "No such operator defined"),
            vesk::test::Fails("return Transform3() + Transform3()", "No such operator defined"),
        });
    }

    TEST(MathHelpers, ClampAndLerp)
    {
        LuaHarness harness;
        // clamp(5, 10, 0) gives 0, the third argument, so with swapped bounds the upper one wins.
        // lerp takes numbers, Vector2 and Vector3 alike.
        ExpectSnippets(harness, {
            {"return math.clamp(5, 10, 0)", "0"},
            {"return math.clamp(5, 0, 10)", "5"},
            {"return math.clamp(-1, 0, 10)", "0"},
            {"return math.clamp(11, 0, 10)", "10"},
            {"return math.lerp(0, 10, 0.25)", "2.5"},
            {"return tostring(math.lerp(Vector3(0, 0, 0), Vector3(4, 8, 12), 0.25))", "1.000000, 2.000000, 3.000000"},
            {"return tostring(math.lerp(Vector2(0, 0), Vector2(4, 8), 0.5))", "2.000000, 4.000000"},
            vesk::test::Fails("return math.clamp('a', 0, 1)", "attempt to compare"),
        });
    }
}
