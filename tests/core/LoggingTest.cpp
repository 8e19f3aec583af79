#include "core/Logging.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
    TEST(Logging, SeverityTagsAreSevenCharactersWideAndUnknownLevelsAreNumbers)
    {
        const std::pair<int, const char*> cases[] = {
            {0, "[debug]"}, {1, "[info ]"}, {2, "[warn ]"}, {3, "[error]"}, {4, "[fatal]"}, {7, "7"}, {-1, "-1"},
        };
        for (const auto& [level, tag] : cases)
        {
            std::ostringstream out;
            out << static_cast<vesk::SeverityLevel>(level);
            EXPECT_EQ(out.str(), tag) << level;
        }
    }
}
