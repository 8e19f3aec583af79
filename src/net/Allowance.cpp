/*
 * Token buckets that cap the messages, and optionally bytes, that one sender's messages of a kind
 * pass, and that report flooding from counted drops. MakeEventAllowances builds one per
 * EventMessage kind, in EventMessageLimits' order.
 */
#include "net/Allowance.h"

#include <algorithm>
#include <utility>

namespace vesk
{
    Allowance::Allowance(const Limits& limits)
        : m_limits(limits), m_messages(limits.messageBurst), m_bytes(limits.byteBurst)
    {
    }

    // The first call only starts the clocks, with both buckets full from the constructor. Later
    // calls add elapsed seconds times the rate, capped at the burst: at 5 a second with burst 10,
    // 3 left and 0.4 s gone give 5.
    void Allowance::Refill(Clock::time_point now)
    {
        if (!m_started)
        {
            m_started = true;
            m_last = now;
            m_windowStart = now;
            return;
        }
        const double seconds = std::chrono::duration<double>(now - m_last).count();
        if (seconds <= 0)
            return;
        m_last = now;
        m_messages = std::min(m_limits.messageBurst, m_messages + seconds * m_limits.messagesPerSecond);
        m_bytes = std::min(m_limits.byteBurst, m_bytes + seconds * m_limits.bytesPerSecond);
    }

    Allowance::Verdict Allowance::Take(size_t bytes, Clock::time_point now)
    {
        Refill(now);
        const bool boundBytes = m_limits.bytesPerSecond > 0;
        if (m_messages >= 1 && (!boundBytes || m_bytes >= static_cast<double>(bytes)))
        {
            m_messages -= 1;
            if (boundBytes)
                m_bytes -= static_cast<double>(bytes);
            return Verdict::Allowed;
        }
        if (now - m_windowStart >= m_limits.floodWindow)
        {
            m_windowStart = now;
            m_droppedInWindow = 0;
        }
        ++m_droppedInWindow;
        // A floodAfter of 0 turns detection off. With ChatLimits' 100, the 101st drop in a window
        // gives Flooding, and because m_flooding is never cleared, every later drop is plain
        // Dropped.
        if (m_limits.floodAfter == 0 || m_flooding || m_droppedInWindow <= m_limits.floodAfter)
            return Verdict::Dropped;
        m_flooding = true;
        return Verdict::Flooding;
    }

    namespace
    {
        template <size_t... Kind>
        EventAllowances MakeAllowances(std::index_sequence<Kind...>)
        {
            return {{Allowance(EventMessageLimits[Kind])...}};
        }
    }

    EventAllowances MakeEventAllowances()
    {
        return MakeAllowances(std::make_index_sequence<EventMessageLimits.size()>());
    }
}
