/*
 * Checks that each exported symbol table maps names to ids one to one, that its ids are exactly 1
 * through its count, and that Lua reads every name as a field of the table's class holding that
 * id.
 */
#include "api/Api.h"
#include "api/Snippets.h"
#include "support/LuaHarness.h"
#include "api/SymbolTables.h"

#include <regex>
#include <set>
#include <string>

namespace
{
    using vesk::api::SymbolTable;

    struct Expected
    {
        const char* className;
        size_t count;
        std::regex form;
    };

    TEST(SymbolTables, EveryIdReachableThroughExactlyOneName)
    {
        // Rows are matched to the returned tables by position, so this order must follow the order
        // GetSymbolTables returns them in.
        const Expected expected[] = {
            {"CharacterId", 103, std::regex("[A-Z][A-Za-z0-9]*")},
            {"VehicleId", 91, std::regex("v[0-9]{3}[A-Za-z0-9_]+")},
            {"AnimationState", 483, std::regex("[A-Z][A-Za-z0-9]*")},
        };
        size_t tableCount = 0;
        const SymbolTable* tables = vesk::api::GetSymbolTables(tableCount);
        ASSERT_EQ(tableCount, 3u);

        vesk::test::LuaHarness harness;
        size_t underscores = 0;
        for (size_t t = 0; t < tableCount; ++t)
        {
            const SymbolTable& table = tables[t];
            EXPECT_STREQ(table.className, expected[t].className);
            ASSERT_EQ(table.count, expected[t].count) << table.className;
            std::set<int> ids;
            std::set<std::string> names;
            for (size_t i = 0; i < table.count; ++i)
            {
                const std::string name = table.symbols[i].name;
                EXPECT_TRUE(std::regex_match(name, expected[t].form)) << name;
                EXPECT_TRUE(names.insert(name).second) << name;
                EXPECT_TRUE(ids.insert(table.symbols[i].id).second) << name;
                // Only the VehicleId table, at index 1, is counted, and exactly two of its names
                // may contain an underscore.
                if (t == 1 && name.find('_') != std::string::npos)
                    ++underscores;
                // The harness returns a chunk's result as text, so the id is compared in decimal
                // form.
                EXPECT_EQ(harness.Run("return " + std::string(table.className) + "." + name),
                          std::to_string(table.symbols[i].id));
            }
            // Together with no repeated id, a smallest id of 1 and a largest of count mean the ids
            // fill 1 to count with no gaps.
            EXPECT_EQ(*ids.begin(), 1) << table.className;
            EXPECT_EQ(*ids.rbegin(), static_cast<int>(table.count)) << table.className;
        }
        EXPECT_EQ(underscores, 2u);
    }
}
