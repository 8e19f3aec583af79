/*
 * Sums up per-bot values into count, min, median, max and total, writes and reads the one-line tag
 * key=value reports, and reads the tick statistics file. ParseFields reads back a line
 * FormatFields wrote as long as the tag holds no '=' and no key holds a space or '='. ReadTicks
 * keeps only finished lines that parse as exactly three numbers and start inside the window asked
 * for.
 */
#include "lib/LoadStats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vesk::tools
{
    // The values come by copy, so sorting them leaves the caller's list as it was.
    Spread Summarise(std::vector<double> values)
    {
        Spread spread;
        spread.count = values.size();
        // An empty list gives count 0 with min, median, max and total all 0.
        if (values.empty())
            return spread;
        std::sort(values.begin(), values.end());
        spread.min = values.front();
        spread.max = values.back();
        const std::size_t middle = values.size() / 2;
        // With {1, 3, 5, 7}, middle is 2 and the count is even, so the median is (3 + 5) / 2 = 4;
        // with {1, 3, 5} it is values[1] = 3.
        spread.median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
        for (double value : values)
            spread.total += value;
        return spread;
    }

    std::string FormatFields(const std::string& tag, const FieldList& fields)
    {
        std::ostringstream line;
        line << tag;
        // 64 bytes hold any number %.12g prints.
        char number[64];
        for (const auto& [key, value] : fields)
        {
            // Enough digits that counters in the billions survive the trip.
            std::snprintf(number, sizeof(number), "%.12g", value);
            line << ' ' << key << '=' << number;
        }
        return line.str();
    }

    std::optional<std::pair<std::string, std::map<std::string, double>>> ParseFields(const std::string& line)
    {
        std::istringstream words(line);
        std::string tag;
        // An empty line, or one whose first word holds '=', has no tag and fails.
        if (!(words >> tag) || tag.find('=') != std::string::npos)
            return std::nullopt;
        std::map<std::string, double> fields;
        std::string word;
        while (words >> word)
        {
            const std::size_t equals = word.find('=');
            // A word like "=5", with no key, or a bare word without '=' fails the whole line.
            if (equals == 0 || equals == std::string::npos)
                return std::nullopt;
            const std::string number = word.substr(equals + 1);
            char* end = nullptr;
            const double value = std::strtod(number.c_str(), &end);
            // strtod has to use up all the text after '=': "x=3.5" gives 3.5, while "x=3a" fails.
            // The empty check is needed because on "" strtod stops at the terminator and would
            // pass.
            if (number.empty() || *end != '\0')
                return std::nullopt;
            // A key seen twice keeps its later value.
            fields[word.substr(0, equals)] = value;
        }
        return std::make_pair(tag, fields);
    }

    std::vector<TickSample> ReadTicks(const std::string& path, int64_t fromUs, int64_t toUs)
    {
        std::vector<TickSample> ticks;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line))
        {
            // A last line without its newline is still being written.
            if (in.eof())
                break;
            TickSample tick;
            long long start = 0;
            long long duration = 0;
            unsigned long sleep = 0;
            char rest = 0;
            // A fourth word lands in rest and makes the count 4, so the line is skipped, as is one
            // with fewer than three numbers.
            if (std::sscanf(line.c_str(), "%lld %lld %lu %c", &start, &duration, &sleep, &rest) != 3)
                continue;
            tick.startUs = start;
            tick.durationUs = duration;
            tick.sleepMs = static_cast<uint32_t>(sleep);
            // fromUs counts as inside the window and toUs does not.
            if (tick.startUs >= fromUs && tick.startUs < toUs)
                ticks.push_back(tick);
        }
        return ticks;
    }
}
