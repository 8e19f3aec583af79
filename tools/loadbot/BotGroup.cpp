#include "loadbot/BotGroup.h"

#include "loadbot/ProcFiles.h"

#include <algorithm>
#include <atomic>
#include <thread>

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
            std::atomic<std::size_t> next{0};
            std::vector<std::thread> threads;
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

    BotGroup::BotGroup(const BotSettings& settings, uint32_t first, uint32_t count) : m_bots(count)
    {
        OnThreads(count, [&](std::size_t i) {
            m_bots[i] = std::make_unique<Bot>(settings, first + static_cast<uint32_t>(i));
        });
    }

    void BotGroup::Start(Clock::time_point start, double connectRate)
    {
        for (auto& bot : m_bots)
        {
            const auto offset = std::chrono::duration<double>(bot->GetIndex() / connectRate);
            bot->StartAt(start + std::chrono::duration_cast<Clock::duration>(offset));
        }
    }

    BotGroup::~BotGroup()
    {
        Close();
    }

    Clock::time_point BotGroup::Poll(Clock::time_point now)
    {
        Clock::time_point next = Clock::time_point::max();
        for (auto& bot : m_bots)
            next = std::min(next, bot->Poll(now));
        return next;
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
            if (bot->GetState() == Bot::State::Failed)
                out << "failed " << bot->GetIndex() << ' ' << bot->GetFailure() << '\n';
        }
        out.flush();
    }

    void BotGroup::Close()
    {
        if (m_bots.empty())
            return;
        for (auto& bot : m_bots)
            bot->Disconnect();
        // The notices go out on the peers' own threads; a peer released while
        // its notice is still queued would leave the server to time it out.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < deadline &&
               std::any_of(m_bots.begin(), m_bots.end(), [](const auto& bot) { return bot->IsClosing(); }))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        OnThreads(m_bots.size(), [&](std::size_t i) { m_bots[i].reset(); });
        m_bots.clear();
    }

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
