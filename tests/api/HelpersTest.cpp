/*
 * Runs snippets in a bare Lua harness against the string and table helpers that the script API
 * adds. Each snippet is compared by the text of its result or, through Fails, by a part of its
 * error.
 */
#include "api/Api.h"
#include "api/Snippets.h"
#include "support/LuaHarness.h"

namespace
{
    using vesk::test::ExpectSnippets;
    using vesk::test::Fails;
    using vesk::test::LuaHarness;

    TEST(StringHelpers, SplitAndTrim)
    {
        LuaHarness harness;
        // Pieces joined by | so empty ones show.
        harness.Run("function joined(t) return #t .. ':' .. table.concat(t, '|') end");
        // With true, runs of separators merge into one, so ',,a,,' still gives an empty first and
        // last piece. A separator of several characters splits at any of them, and an empty one
        // leaves the text whole.
        ExpectSnippets(harness, {
            {"return joined(('a,,b'):split(','))", "3:a||b"},
            {"return joined(('a,,b'):split(',', true))", "2:a|b"},
            {"return joined(string.split(',a,', ','))", "3:|a|"},
            {"return joined(string.split(',,a,,', ',', true))", "3:|a|"},
            {"return joined(string.split('a;b c', '; '))", "3:a|b|c"},
            {"return joined(string.split('', ','))", "1:"},
            {"return joined(string.split('a,b', ''))", "1:a,b"},
            {"return joined(string.split('a\\0b', '\\0'))", "2:a|b"},
            {"return string.trim(' \\t\\r\\n\\v\\f ')", ""},
            {"return '[' .. ('  a b \\n'):trim() .. ']'", "[a b]"},
            {"return #string.trim('a\\0 ')", "2"},
            Fails("return string.split('a', ',', 1)", "No matching overload found, candidates:\n"
                                                      "    object split(string, string)\n"
                                                      "    object split(string, string, boolean)"),
            Fails("return string.trim({})", "overload"),
        });
    }

    TEST(TableHelpers, CountFindRandomValue)
    {
        LuaHarness harness;
        // count walks with pairs, so keyed entries are counted and a non-table fails inside pairs.
        // find compares values with ==, which here matches the two nearly equal Vector3 values,
        // while Color, having no such operator, raises an error.
        ExpectSnippets(harness, {
            {"return table.count({1, 2, x = 3})", "3"},
            {"return table.count({})", "0"},
            {"return table.find({a = 1, b = 2}, 2)", "b"},
            {"return table.find({1, 2}, 3)", "nil"},
            {"return table.find({Vector3(1, 2, 3)}, Vector3(1, 2, 3.00001))", "1"},
            {"return table.randomvalue({7})", "7"},
            {"local t = {4, 5, 6} local v = table.randomvalue(t) return v == 4 or v == 5 or v == 6", "true"},
            Fails("return table.randomvalue({})", "interval is empty"),
            Fails("return table.count(5)", "bad argument #1 to 'pairs'"),
            Fails("return table.find({Color(1, 2, 3)}, Color(1, 2, 3))", "No such operator defined"),
        });
    }
}
