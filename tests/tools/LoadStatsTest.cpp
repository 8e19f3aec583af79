// The figures of load runs: spreads over bots and the report lines the load
// bot's processes exchange.
#include "lib/LoadStats.h"

#include <gtest/gtest.h>

using namespace vesk::tools;

TEST(Summarise, MinMedianMaxAndTotal)
{
    struct Case
    {
        std::vector<double> values;
        double min, median, max, total;
    };
    // Empty input gives zero everywhere; {3, 1, 2} sorts to 1, 2, 3 with median 2, and {7, 7, -1,
    // 7} sorts to -1, 7, 7, 7 with middle values 7 and 7, so the median is 7 and the total 20.
    const Case cases[] = {
        {{}, 0, 0, 0, 0},
        {{5}, 5, 5, 5, 5},
        {{3, 1, 2}, 1, 2, 3, 6},
        // An even count takes the mean of the two middle values.
        {{4, 1, 3, 2}, 1, 2.5, 4, 10},
        {{7, 7, -1, 7}, -1, 7, 7, 20},
    };
    for (const Case& c : cases)
    {
        const Spread spread = Summarise(c.values);
        // The count is the input's size, 0 included.
        EXPECT_EQ(spread.count, c.values.size());
        EXPECT_DOUBLE_EQ(spread.min, c.min);
        EXPECT_DOUBLE_EQ(spread.median, c.median);
        EXPECT_DOUBLE_EQ(spread.max, c.max);
        EXPECT_DOUBLE_EQ(spread.total, c.total);
    }
}

TEST(ReportLines, FieldsSurviveTheTripBetweenProcesses)
{
    // A value past 32 bits, a fraction and a negative must all come back exactly after formatting
    // and parsing.
    const FieldList fields = {{"index", 12}, {"bytes", 123456789012.0}, {"ms", 0.25}, {"late", -3}};
    const auto parsed = ParseFields(FormatFields("bot", fields));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->first, "bot");
    ASSERT_EQ(parsed->second.size(), fields.size());
    for (const auto& [key, value] : fields)
        EXPECT_DOUBLE_EQ(parsed->second.at(key), value) << key;

    // A tag alone parses, with no fields.
    const auto bare = ParseFields("end");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->second.empty());
}

TEST(ReportLines, LinesThatAreNoReportAreRefused)
{
    // Refused: empty, a field without a tag, words without '=', a space before '=', an empty
    // value, trailing characters, and free text.
    for (const char* line : {"", "a=1", "bot words here", "bot =1", "bot a=", "bot a=1x", "failed 3 kicked: full"})
        EXPECT_FALSE(ParseFields(line)) << line;
}
