#include "core/Logging.h"
#include "shared/Printable.h"
#include "support/ServerProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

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
            {"\xE4\xB8\xAD \xF0\x9F\x98\x80 nb\xC2\xA0sp", "\xE4\xB8\xAD \xF0\x9F\x98\x80 nb\xC2\xA0sp"},
            // The C1 controls: a line end (U+0085) and the terminal's escape
            // introducer (U+009B), encoded and as bare bytes.
            {"a\xC2\x85" "12:00:00 | [error", "a\\xC2\\x85" "12:00:00 | [error"},
            {"\xC2\x9B" "2J \x9B" "2J \x85", "\\xC2\\x9B" "2J \\x9B" "2J \\x85"},
            // Not UTF-8: each byte escaped, and a whole character after a
            // broken one kept.
            {"\xFF\xFE", "\\xFF\\xFE"},
            {"\xC0\xAF overlong", "\\xC0\\xAF overlong"},
            {"\xED\xA0\x80 surrogate", "\\xED\\xA0\\x80 surrogate"},
            {"\xF4\x90\x80\x80 too high", "\\xF4\\x90\\x80\\x80 too high"},
            {"\xE2(\xC3\xBC", "\\xE2(\xC3\xBC"},
            {"\xE2\xC3\xBC", "\\xE2\xC3\xBC"},
            {"cut \xE2\x82", "cut \\xE2\\x82"},
        };
        for (const auto& [text, logged] : cases)
            EXPECT_EQ(vesk::util::Printable(text), logged) << logged;
    }
}

namespace
{
    struct FloodCase
    {
        const char* what;
        int records;
        size_t size;
    };

    // The lines of a text and the counts its "Log queue full" lines give.
    struct Tally
    {
        std::vector<int> kept;
        uint64_t dropped = 0;
    };

    Tally Count(const std::string& text)
    {
        Tally tally;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
        {
            const size_t dropped = line.find("| [warn ] | Log queue full: dropped ");
            const size_t record = line.find("| [info ] | record ");
            if (dropped != std::string::npos)
                tally.dropped += std::stoull(line.substr(dropped + 36));
            else if (record != std::string::npos)
                tally.kept.push_back(std::stoi(line.substr(record + 19)));
        }
        return tally;
    }

    // A console that nobody reads holds its sink's feeding thread in a write:
    // what is logged meanwhile waits in the sink's queue, which must stay
    // bounded, and what it drops is counted on the console once it drains.
    TEST(Logging, StalledConsoleDropsRecordsPastTheQueueBoundAndCountsThem)
    {
        const FloodCase cases[] = {
            {"many small records", 120000, 16},
            {"few large records", 400, 256 * 1024},
        };
        for (const FloodCase& c : cases)
        {
            SCOPED_TRACE(c.what);
            vesk::test::TempDir dir;
            int console[2], done[2];
            ASSERT_EQ(pipe(console), 0);
            ASSERT_EQ(pipe(done), 0);
            const pid_t child = fork();
            ASSERT_NE(child, -1);
            if (child == 0)
            {
                close(console[0]);
                close(done[0]);
                if (chdir(dir.Path().c_str()) != 0 || dup2(console[1], STDERR_FILENO) < 0)
                    _exit(2);
                vesk::InitLogging();
                const std::string padding(c.size, '.');
                for (int i = 0; i < c.records; ++i)
                    VLOG(info) << "record " << i << " " << padding;
                // Only now does the parent read the console.
                if (write(done[1], "x", 1) != 1)
                    _exit(3);
                vesk::StopLogging();
                _exit(0);
            }
            close(console[1]);
            close(done[1]);
            char signal;
            ASSERT_EQ(read(done[0], &signal, 1), 1);
            close(done[0]);
            std::string text;
            char chunk[65536];
            for (ssize_t n; (n = read(console[0], chunk, sizeof chunk)) != 0;)
                if (n > 0)
                    text.append(chunk, size_t(n));
            close(console[0]);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

            // The first records are kept in order, the rest dropped and
            // counted; nothing is both.
            for (const std::string& sink : {text, dir.ReadFile("server.log")})
            {
                const Tally tally = Count(sink);
                EXPECT_EQ(tally.kept.size() + tally.dropped, uint64_t(c.records));
                EXPECT_TRUE(std::is_sorted(tally.kept.begin(), tally.kept.end()));
            }
            EXPECT_GT(Count(text).dropped, 0u);
            EXPECT_LT(text.size(), size_t(64) << 20);
        }
    }
}
