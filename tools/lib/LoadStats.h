#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Figures of load runs: the spread of a value over many bots, the key=value
// lines the load bot's processes report in, and the tick statistics file the
// server writes when VESK_TICK_STATS is set.
namespace vesk::tools
{
    struct Spread
    {
        std::size_t count = 0;
        double min = 0;
        double median = 0;
        double max = 0;
        double total = 0;
    };
    // The median of an even count is the mean of the two middle values.
    Spread Summarise(std::vector<double> values);

    // One report line: a tag, then key=value words.
    using FieldList = std::vector<std::pair<std::string, double>>;
    std::string FormatFields(const std::string& tag, const FieldList& fields);
    // The tag and the fields; empty for a line without a tag or with a word
    // that is no key=number pair.
    std::optional<std::pair<std::string, std::map<std::string, double>>> ParseFields(const std::string& line);

    // One line of the tick statistics file.
    struct TickSample
    {
        int64_t startUs = 0;
        int64_t durationUs = 0;
        uint32_t sleepMs = 0;
    };
    // The ticks that started in [fromUs, toUs) on the monotonic clock. The
    // server may be writing the file: a last line without its newline is left
    // out, and so are lines that do not parse.
    std::vector<TickSample> ReadTicks(const std::string& path, int64_t fromUs, int64_t toUs);
}
