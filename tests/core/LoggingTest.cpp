#include "core/Logging.h"
#include "shared/Printable.h"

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

    TEST(Logging, PrintableEscapesControlBytesAndKeepsTheRest)
    {
        const std::pair<std::string, std::string> cases[] = {
            {"plain name", "plain name"},
            {"ab\n12:00:00 | [error", "ab\\x0A12:00:00 | [error"},
            {std::string("a\0b\r\t\x1B[2J", 9), "a\\x00b\\x0D\\x09\\x1B[2J"},
            {"del\x7F", "del\\x7F"},
            // Bytes of UTF-8 names and backslashes stay as they are.
            {"J\xC3\xBCrgen \\x0A", "J\xC3\xBCrgen \\x0A"},
        };
        for (const auto& [text, logged] : cases)
            EXPECT_EQ(vesk::util::Printable(text), logged) << logged;
    }
}
