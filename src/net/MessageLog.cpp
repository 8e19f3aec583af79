#include "net/MessageLog.h"

#include "core/Logging.h"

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
        if (found != m_entries.end())
        {
            Summarise(found->first, found->second);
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
            Summarise(entry->first, entry->second);
            entry = m_entries.erase(entry);
        }
    }

    void MessageLog::Summarise(const Key& key, const Entry& entry) const
    {
        if (entry.more == 0)
            return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_interval).count();
        BOOST_LOG_SEV(GlobalLogger::get(), entry.level) << key.first << " ... and " << WithThousands(entry.more)
                                                        << " more from " << key.second << " in the last " << seconds
                                                        << " s";
    }

    std::string WithThousands(uint64_t value)
    {
        std::string digits = std::to_string(value);
        for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
            digits.insert(static_cast<size_t>(at), ",");
        return digits;
    }
}
