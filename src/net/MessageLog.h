#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace vesk
{
    enum class SeverityLevel : int;

    // The log lines that a client's messages cause one each: an unhandled
    // message, one dropped for its NaNs, a chat line over the limit. The
    // first of a kind from a sender is written in full; the rest until its
    // interval ends are only counted, and one line then sums them up. A
    // client that sends as fast as it can thus decides at most two lines of
    // each kind an interval, never the log's growth.
    class MessageLog
    {
    public:
        using Clock = std::chrono::steady_clock;
        static constexpr std::chrono::seconds Interval{10};

        explicit MessageLog(Clock::duration interval = Interval) : m_interval(interval) {}

        // Whether the caller writes its line about this message; when not,
        // the message was counted. The kind names the messages in the sum:
        // "<kind> ... and 19,998 more from <sender> in the last 10 s".
        bool Admit(const std::string& kind, const std::string& sender, SeverityLevel level, Clock::time_point now);
        // Writes the sums of the intervals that have ended and forgets them.
        void Flush(Clock::time_point now);
        // At stop: writes every sum, of intervals cut short too ("in the
        // last 3 s"), and forgets them.
        void FlushAll(Clock::time_point now);

        void SetInterval(Clock::duration interval) { m_interval = interval; }
        // Senders and kinds with an interval running.
        size_t Size() const { return m_entries.size(); }

    private:
        struct Entry
        {
            Clock::time_point start;
            SeverityLevel level;
            uint64_t more = 0;
        };
        using Key = std::pair<std::string, std::string>;

        void Summarise(const Key& key, const Entry& entry, Clock::duration span) const;

        Clock::duration m_interval;
        std::map<Key, Entry> m_entries;
    };

    // 19998 as "19,998".
    std::string WithThousands(uint64_t value);
    // A span of a summary line in whole seconds, rounded up, at least 1.
    int64_t SummarySeconds(std::chrono::steady_clock::duration span);
}
