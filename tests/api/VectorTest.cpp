/*
 * Runs Lua snippets through a LuaHarness against the script bindings of Vector3 and Vector2.
 * ExpectSnippets pairs each snippet with the text its result prints as, and Fails pairs it with a
 * fragment of the error it must raise. Together the cases pin down the equality tolerance,
 * tostring's six-decimal format, single-precision storage, the shared static constants and which
 * operators are left undefined.
 */
#include "api/Api.h"
#include "api/Snippets.h"
#include "support/LuaHarness.h"

namespace
{
    using vesk::test::ExpectSnippets;
    using vesk::test::Fails;
    using vesk::test::LuaHarness;

    // Equality tolerates a difference of 0.00001 but not 0.001. Reading 0.1 back gives
    // 0.10000000149012 because components are held as single-precision floats. Distance2D and
    // DistanceSqr2D leave y out: (0,100,0) to (3,-50,4) gives sqrt(3*3 + 4*4) = 5.
    TEST(Vector3Script, ValuesOperatorsAndMethods)
    {
        LuaHarness harness;
        // Division by zero gives inf for 1/0 and nan for 0/0 instead of an error. Normalize works
        // in place and returns nothing, while Normalized returns a new vector. Normalizing the
        // zero vector leaves all three components NaN, which the v.x ~= v.x checks detect.
        // Vector3.Up is one shared object, so assigning Vector3.Up.y changes what later reads in
        // the same harness see.
        ExpectSnippets(harness, {
            {"return Vector3(1, 2, 3) == Vector3(1, 2, 3.00001)", "true"},
            {"return Vector3(0, 0, 0) == Vector3(0, 0, 0.001)", "false"},
            {"return Vector3(0, 0, 0) == Vector3()", "true"},
            {"return tostring(Vector3(1, 2.5, -3))", "1.000000, 2.500000, -3.000000"},
            {"return Vector3(0.1, 0, 0).x", "0.10000000149012"},
            {"return Vector3(3, 4, 0):Length()", "5"},
            {"return Vector3(3, 4, 0):LengthSqr()", "25"},
            {"return Vector3.Distance2D(Vector3(0, 100, 0), Vector3(3, -50, 4))", "5"},
            {"return Vector3(0, 100, 0):DistanceSqr2D(Vector3(3, -50, 4))", "25"},
            {"return Vector3.Distance(Vector3(1, 1, 1), Vector3(1, 4, 5))", "5"},
            {"return Vector3(1, 1, 1):DistanceSqr(Vector3(1, 4, 5))", "25"},
            {"return Vector3.Dot(Vector3(1, 2, 3), Vector3(4, 5, 6))", "32"},
            {"return tostring(Vector3(1, 0, 0):Cross(Vector3(0, 1, 0)))", "0.000000, 0.000000, 1.000000"},
            {"return tostring(Vector3.Cross(Vector3(0, 1, 0), Vector3(1, 0, 0)))", "0.000000, 0.000000, -1.000000"},
            {"return tostring(2 * Vector3(1, 2, 3))", "2.000000, 4.000000, 6.000000"},
            {"return tostring(Vector3(1, 2, 3) * 2)", "2.000000, 4.000000, 6.000000"},
            {"return tostring(Vector3(1, 2, 3) / 2)", "0.500000, 1.000000, 1.500000"},
            {"return tostring(Vector3(1, 2, 3) + Vector3(1, 1, 1))", "2.000000, 3.000000, 4.000000"},
            {"return tostring(Vector3(1, 2, 3) - Vector3(1, 1, 1))", "0.000000, 1.000000, 2.000000"},
            {"return tostring(Vector3(1, 0, 0) / 0)", "inf, -nan, -nan"},
            {"local v = -Vector3(0, 1, 0) return 1 / v.x == -math.huge and v.y == -1 and 1 / v.z == -math.huge", "true"},
            {"return tostring(Vector3(0, 3, 4):Normalized())", "0.000000, 0.600000, 0.800000"},
            {"local v = Vector3(0, 3, 0) local r = v:Normalize() return tostring(v) .. tostring(r)",
             "0.000000, 1.000000, 0.000000nil"},
            {"local v = Vector3(0, 0, 0) v:Normalize() return v.x ~= v.x and v.y ~= v.y and v.z ~= v.z", "true"},
            {"local v = Vector3() v.y = 7 return v.y", "7"},
            {"return Vector3().__type", "Vector3"},
            {"return Vector3.Up == Vector3.Up and tostring(Vector3.Forward)", "0.000000, 0.000000, -1.000000"},
            {"Vector3.Up.y = 5 return Vector3.Up.y", "5"},
            {"return Vector3.Right.x + Vector3.Left.x + Vector3.Down.y + Vector3.Backward.z + Vector3.One.z", "1"},
            Fails("return Vector3(1, 2)", "No matching overload found, candidates:\n"
                                          "    void __init(object, number, number, number)\n"
                                          "    void __init(object)"),
            Fails("return Vector3() < Vector3()", "No such operator defined"),
            Fails("return Vector3() <= Vector3()", "No such operator defined"),
            Fails("return Vector3() .. 'x'", "No such operator defined"),
            Fails("return #Vector3()", "No such operator defined"),
            Fails("return Vector3() % 2", "attempt to perform arithmetic on a userdata value"),
            Fails("return Vector3('a', 2, 3)", "overload"),
        });
    }

    // Vector2 keeps the same equality tolerance and static constants. It has no z component, which
    // reads as nil, and no Cross method, so calling Cross raises an error naming it.
    TEST(Vector2Script, ValuesOperatorsAndMethods)
    {
        LuaHarness harness;
        ExpectSnippets(harness, {
            {"return tostring(Vector2.Up)", "0.000000, -1.000000"},
            {"return tostring(Vector2.Down + Vector2.Left + Vector2.Right + Vector2.One + Vector2.Zero)",
             "1.000000, 2.000000"},
            {"return Vector2(3, 4):Length()", "5"},
            {"return Vector2.Distance(Vector2(1, 1), Vector2(4, 5))", "5"},
            {"return Vector2.DistanceSqr(Vector2(1, 1), Vector2(4, 5))", "25"},
            {"return Vector2.Dot(Vector2(1, 2), Vector2(3, 4))", "11"},
            {"return tostring(-Vector2(1, 2) * 3)", "-3.000000, -6.000000"},
            {"return Vector2(1, 2) == Vector2(1, 2.00001)", "true"},
            {"return Vector2().__type", "Vector2"},
            {"return Vector2(1, 1).z", "nil"},
            Fails("return Vector2(1, 1):Cross(Vector2(1, 1))", "Cross"),
        });
    }
}
