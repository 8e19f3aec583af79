/*
 * Runs a set of load bots from one thread. Building and releasing them is spread over up to 16
 * threads, while the owner's loop alternates Poll and Wait. With thin links, each bot's socket
 * joins one level-triggered epoll set keyed by bot index. Wait marks the bots with input, and Poll
 * runs a bot only when it is marked or its own wake time has come, returning the earliest wake
 * time. Without thin links there is no epoll set and every bot is polled on each call. Close
 * disconnects every bot and waits up to two seconds for them to finish closing before releasing
 * them.
 */
#include "loadbot/BotGroup.h"

#include "loadbot/ProcFiles.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <sys/epoll.h>
#include <unistd.h>

namespace vesk::loadbot
{
    namespace
    {
        // Runs the work for every index on a few threads: starting or
        // stopping a peer waits for its threads, which adds up over hundreds.
        template <class Work>
        void OnThreads(std::size_t count, const Work& work)
        {
            // Indices come from one atomic counter, so each index runs exactly once whatever the
            // thread count. The work must tolerate running at the same time for different indices.
            std::atomic<std::size_t> next{0};
            std::vector<std::thread> threads;
            // At most 16 threads, and none at all for a count of 0.
            for (std::size_t t = 0; t < std::min<std::size_t>(16, count); ++t)
            {
                threads.emplace_back([&] {
                    for (std::size_t i = next++; i < count; i = next++)
                        work(i);
                });
            }
            for (auto& thread : threads)
                thread.join();
        }
    }

    BotGroup::BotGroup(const BotSettings& settings, uint32_t first, uint32_t count)
        : m_bots(count), m_wake(count, Clock::time_point::min()), m_ready(count, 0)
    {
        OnThreads(count, [&](std::size_t i) {
            // Each thread writes only its own slot of the presized vector, so no lock is needed.
            m_bots[i] = std::make_unique<Bot>(settings, first + static_cast<uint32_t>(i));
        });
        // Only thin bots are watched through epoll; without it, Poll runs every bot each time.
        if (!settings.thin)
            return;
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            throw std::runtime_error("epoll_create1 failed");
        for (std::size_t i = 0; i < count; ++i)
        {
            epoll_event event{};
            event.events = EPOLLIN;
            // The event carries the bot's index, which Wait uses to mark that bot ready.
            event.data.u64 = i;
            if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_bots[i]->Descriptor(), &event) != 0)
                throw std::runtime_error("epoll_ctl failed");
        }
    }

    void BotGroup::Start(Clock::time_point start, double connectRate)
    {
        for (auto& bot : m_bots)
        {
            // Bots start spread out by index at connectRate per second. Example: at 50 per second,
            // bot 100 starts 2 s after start.
            const auto offset = std::chrono::duration<double>(bot->GetIndex() / connectRate);
            bot->StartAt(start + std::chrono::duration_cast<Clock::duration>(offset));
        }
        // Cleared wake times make the next Poll run every bot, so each picks up its new start
        // time.
        std::fill(m_wake.begin(), m_wake.end(), Clock::time_point::min());
    }

    BotGroup::~BotGroup()
    {
        // The bots are disconnected and released before the epoll descriptor is closed.
        Close();
        if (m_epoll >= 0)
            ::close(m_epoll);
    }

    Clock::time_point BotGroup::Poll(Clock::time_point now)
    {
        Clock::time_point next = Clock::time_point::max();
        for (std::size_t i = 0; i < m_bots.size(); ++i)
        {
            // A bot runs when its socket reported input, when its wake time has passed, or on
            // every call without epoll. Otherwise its earlier wake time still counts toward the
            // result.
            if (m_ready[i] || m_wake[i] <= now || m_epoll < 0)
            {
                m_ready[i] = 0;
                m_wake[i] = m_bots[i]->Poll(now);
            }
            next = std::min(next, m_wake[i]);
        }
        return next;
    }

    void BotGroup::Wait(Clock::time_point until)
    {
        const Clock::time_point now = Clock::now();
        // Never longer than a few milliseconds: the caller has more to do.
        const Clock::time_point limit = std::min(until, now + std::chrono::milliseconds(2));
        if (m_epoll < 0)
        {
            std::this_thread::sleep_until(limit);
            return;
        }
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(limit - now).count();
        // Rounded up to whole milliseconds, so a wait of 0.3 ms still blocks for up to 1 ms
        // instead of spinning. An elapsed limit polls without blocking.
        const int timeout = micros <= 0 ? 0 : static_cast<int>((micros + 999) / 1000);
        // Level-triggered: one call sees every socket with input, which stays
        // reported until its bot has read it.
        m_events.resize(std::max<std::size_t>(1, m_bots.size()));
        const int ready = epoll_wait(m_epoll, m_events.data(), static_cast<int>(m_events.size()), timeout);
        for (int e = 0; e < ready; ++e)
            m_ready[m_events[static_cast<std::size_t>(e)].data.u64] = 1;
    }

    bool BotGroup::AllSettled() const
    {
        return std::all_of(m_bots.begin(), m_bots.end(), [](const auto& bot) { return bot->IsSettled(); });
    }

    std::size_t BotGroup::Joined() const
    {
        return std::count_if(
            m_bots.begin(), m_bots.end(), [](const auto& bot) { return bot->GetState() == Bot::State::Joined; });
    }

    std::size_t BotGroup::Failed() const
    {
        return std::count_if(
            m_bots.begin(), m_bots.end(), [](const auto& bot) { return bot->GetState() == Bot::State::Failed; });
    }

    bool BotGroup::AllHaveSeen(std::size_t others, bool updates) const
    {
        return std::all_of(
            m_bots.begin(), m_bots.end(), [&](const auto& bot) { return bot->HasSeen(others, updates); });
    }

    void BotGroup::Mark(Clock::time_point now)
    {
        for (auto& bot : m_bots)
            bot->Mark(now);
    }

    void BotGroup::Stop(Clock::time_point now)
    {
        for (auto& bot : m_bots)
            bot->Stop(now);
    }

    void BotGroup::WriteReport(std::ostream& out) const
    {
        for (const auto& bot : m_bots)
        {
            out << tools::FormatFields("bot", bot->Report()) << '\n';
            // Each bot gets a report line, and each failed bot also a line with its index and
            // failure.
            if (bot->GetState() == Bot::State::Failed)
                out << "failed " << bot->GetIndex() << ' ' << bot->GetFailure() << '\n';
        }
        out.flush();
    }

    void BotGroup::Close()
    {
        // The bots are cleared at the end, so a second Close, such as the destructor's, does
        // nothing.
        if (m_bots.empty())
            return;
        for (auto& bot : m_bots)
            bot->Disconnect(Clock::now());
        // The notices go out on the peers' own threads, or wait for their
        // acknowledgement on the thin links; a bot released while its notice
        // is still on its way would leave the server to time it out.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < deadline && std::any_of(m_bots.begin(), m_bots.end(),
                                              [](const auto& bot) { return bot->IsClosing(Clock::now()); }))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        OnThreads(m_bots.size(), [&](std::size_t i) { m_bots[i].reset(); });
        m_bots.clear();
    }

    // Figures for the whole process: resident memory in kB, thread count, and CPU seconds, which
    // read as 0 when they cannot be read.
    tools::FieldList ProcessFigures()
    {
        const ProcStatus status = ReadProcStatus(getpid());
        return {
            {"rss_kb", static_cast<double>(status.rssKb)},
            {"threads", static_cast<double>(status.threads)},
            {"cpu_s", ReadCpuSeconds(getpid()).value_or(0.0)},
        };
    }
}
