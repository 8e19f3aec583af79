/*
 * Rate-limits log records per kind and sender. The first record of a pair in an interval is
 * admitted, and later ones in that interval are only counted. Flush logs each count as one summary
 * line once its interval is over and forgets the pair, and FlushAll does this for every pair at
 * once.
 */
#include "net/MessageLog.h"

#include "core/Logging.h"

#include <algorithm>
#include <cstddef>

namespace vesk
{
    bool MessageLog::Admit(const std::string& kind, const std::string& sender, SeverityLevel level,
        Clock::time_point now)
    {
        Key key(kind, sender);
        auto found = m_entries.find(key);
        if (found != m_entries.end() && now - found->second.start < m_interval)
        {
            ++found->second.more;
            return false;
        }
        // An expired entry is summarised over the full interval and restarted at now with this
        // record's level.
        if (found != m_entries.end())
        {
            Summarise(found->first, found->second, m_interval);
            found->second = Entry{now, level};
            return true;
        }
        m_entries.emplace(std::move(key), Entry{now, level});
        return true;
    }

    void MessageLog::Flush(Clock::time_point now)
    {
        for (auto entry = m_entries.begin(); entry != m_entries.end();)
        {
            if (now - entry->second.start < m_interval)
            {
                ++entry;
                continue;
            }
            Summarise(entry->first, entry->second, m_interval);
            entry = m_entries.erase(entry);
        }
    }

    void MessageLog::FlushAll(Clock::time_point now)
    {
        for (const auto& [key, entry] : m_entries)
            Summarise(key, entry, std::min(now - entry.start, m_interval));
        m_entries.clear();
    }

    void MessageLog::Summarise(const Key& key, const Entry& entry, Clock::duration span) const
    {
        if (entry.more == 0)
            return;
        BOOST_LOG_SEV(GlobalLogger::get(), entry.level) << key.first << " ... and " << WithThousands(entry.more)
                                                        << " more from " << key.second << " in the last "
                                                        << SummarySeconds(span) << " s";
    }

    int64_t SummarySeconds(std::chrono::steady_clock::duration span)
    {
        // Rounds up and never reports below 1: 0.2 s gives 1, and 2.3 s gives 3.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(span).count();
        return std::max<int64_t>(seconds, 1);
    }

    std::string WithThousands(uint64_t value)
    {
        std::string digits = std::to_string(value);
        // Commas go in every three digits from the right: 1234567 becomes 1,234,567, and 999 gets
        // none.
        for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
            digits.insert(static_cast<size_t>(at), ",");
        return digits;
    }
}
