/*
 * Checks the FNV hash global and the Color class from Lua. It covers hash values and continuing a
 * hash from an earlier one, then Color construction, arithmetic, HSV conversion and the named
 * colours. Snippets in one test share a Lua state, while separate harnesses get separate states.
 */
#include "api/Api.h"
#include "api/Snippets.h"
#include "support/LuaHarness.h"

namespace
{
    using vesk::test::ExpectSnippets;
    using vesk::test::Fails;
    using vesk::test::LuaHarness;

    TEST(FnvScript, HashesAndContinuation)
    {
        LuaHarness harness;
        // FNV('') equals the default start, and a hash passed as the second argument continues
        // from it, so FNV('bc', FNV('a')) equals FNV('abc'). The start wraps to 32 bits: -1 and
        // 4294967295 give the same hash. Embedded zero bytes are hashed and do not end the string.
        ExpectSnippets(harness, {
            {"return FNV('')", "2166136261"},
            {"return FNV('a')", "3826002220"},
            {"return FNV('abc')", "440920331"},
            {"return FNV('bc', FNV('a'))", "440920331"},
            {"return FNV('x', 2166136261) == FNV('x')", "true"},
            {"return FNV('x', -1) == FNV('x', 4294967295)", "true"},
            {"return FNV('a\\0b') ~= FNV('a')", "true"},
            Fails("return FNV(1, 2, 3)", "overload"),
        });
    }

    TEST(ColorScript, ConstructorsOperatorsAndNames)
    {
        LuaHarness harness;
        // Channels wrap at 256 under construction, field writes, + and -, but * clamps to 0 to 255
        // and / drops the fraction. Worked: 300 becomes 44; alpha 255 + 255 is 510, so 254; 200 ×
        // 2 gives 255; 255 / 2 gives 127. Color() has alpha 0, and three channels get alpha 255.
        // The write to Color.Red comes after every other read of it, since the change lasts in the
        // shared state.
        ExpectSnippets(harness, {
            {"return tostring(Color())", "0, 0, 0, 0"},
            {"return tostring(Color(1, 2, 3))", "1, 2, 3, 255"},
            {"return tostring(Color(1, 2, 3, 4))", "1, 2, 3, 4"},
            {"return tostring(Color(0xFF102030))", "16, 32, 48, 255"},
            {"return Color(300, 0, 0).r", "44"},
            {"return tostring(Color(255, 255, 255) + Color(1, 1, 1))", "0, 0, 0, 254"},
            {"return (Color(200, 0, 0) + Color(100, 0, 0)).r", "44"},
            {"return tostring(Color(10, 20, 30) - Color(20, 20, 20))", "246, 0, 10, 0"},
            {"return tostring(Color(100, 200, 50) * 2)", "200, 255, 100, 255"},
            {"return tostring(Color(100, 200, 50) * -1)", "0, 0, 0, 0"},
            {"return tostring(Color(100, 200, 50, 255) / 2)", "50, 100, 25, 127"},
            {"local c = Color() c.g = 257 c.a = 255 return tostring(c)", "0, 1, 0, 255"},
            {"return tostring(Color.FromHSV(120, 1, 1))", "0, 255, 0, 255"},
            {"return tostring(Color.Red)", "255, 0, 0, 255"},
            {"return tostring(Color.AliceBlue) .. ' ' .. tostring(Color.DarkOrange)", "240, 248, 255, 255 255, 140, 0, 255"},
            {"return tostring(Color.LightGoldenRodYellow) .. ' ' .. tostring(Color.YellowGreen)",
             "250, 250, 210, 255 154, 205, 50, 255"},
            {"return rawequal(Color.Red, Color.Red)", "true"},
            {"Color.Red.g = 255 return tostring(Color.Red)", "255, 255, 0, 255"},
            {"return Color.Blue == Color.Blue", "true"},
            {"return Color().__type .. ' ' .. Color.__type .. ' ' .. AssetLocation.__type", "Color Color AssetLocation"},
            // No equality: only an object compared with itself is equal.
            Fails("return Color(1, 2, 3) == Color(1, 2, 3)", "No such operator defined"),
            {"return AssetLocation.Disk .. AssetLocation.Game .. AssetLocation.Workshop", "012"},
            Fails("return Color(1, 2)", "No matching overload found, candidates:\n    void __init(object, number)\n"),
            Fails("return 2 * Color(1, 2, 3)", "No matching overload found"),
            Fails("return Color('a', 2, 3)", "overload"),
        });
    }

    TEST(ColorScript, NamedColoursAreExactlyTheList)
    {
        LuaHarness harness;
        // Each listed name exists with full alpha, while Grey and lower-case red do not, so names
        // are matched exactly.
        ExpectSnippets(harness, {
            {"local n = 0 for _, name in ipairs({'Gray', 'DarkSlateGray', 'Magenta', 'Fuchsia', 'Aqua', 'Cyan'}) do"
             " if Color[name].a == 255 then n = n + 1 end end return n", "6"},
            {"return Color.Grey", "nil"},
            {"return Color.red", "nil"},
        });
    }

    TEST(ColorScript, NamedColoursAreFreshPerState)
    {
        LuaHarness one;
        LuaHarness two;
        // Changing a named colour in one state leaves another state's colour as it was.
        one.Run("Color.Red.g = 255");
        EXPECT_EQ(two.Run("return tostring(Color.Red)"), "255, 0, 0, 255");
    }
}
