#include "api/Api.h"
#include "api/ScriptState.h"

namespace
{
    using vesk::test::ExpectSnippets;
    using vesk::test::Fails;
    using vesk::test::ScriptState;

    TEST(FnvScript, HashesAndContinuation)
    {
        ScriptState state{&vesk::api::RegisterColour};
        ExpectSnippets(state, {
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
        ScriptState state{&vesk::api::RegisterColour};
        ExpectSnippets(state, {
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
            {"return Color().__type", "Color"},
            {"return AssetLocation.Disk .. AssetLocation.Game .. AssetLocation.Workshop", "012"},
            Fails("return Color(1, 2)", "overload"),
            Fails("return 2 * Color(1, 2, 3)", "overload"),
            Fails("return Color('a', 2, 3)", "overload"),
        });
    }

    TEST(ColorScript, NamedColoursAreExactlyTheList)
    {
        ScriptState state{&vesk::api::RegisterColour};
        ExpectSnippets(state, {
            {"local n = 0 for _, name in ipairs({'Gray', 'DarkSlateGray', 'Magenta', 'Fuchsia', 'Aqua', 'Cyan'}) do"
             " if Color[name].a == 255 then n = n + 1 end end return n", "6"},
            // Either nil or the binding layer's error for a missing static: never a colour.
            {"local ok, v = pcall(function() return Color.Grey end) return not ok or v == nil", "true"},
            {"local ok, v = pcall(function() return Color.red end) return not ok or v == nil", "true"},
        });
    }

    TEST(ColorScript, NamedColoursAreFreshPerState)
    {
        ScriptState one{&vesk::api::RegisterColour};
        ScriptState two{&vesk::api::RegisterColour};
        one.Run("Color.Red.g = 255");
        EXPECT_EQ(two.Run("return tostring(Color.Red)"), "255, 0, 0, 255");
    }
}
