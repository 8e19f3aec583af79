#pragma once

#include "lib/Bot.h"

#include <sys/epoll.h>

#include <memory>
#include <ostream>
#include <vector>

namespace vesk::loadbot
{
    // The bots of one process, driven together from one thread. A bot on a
    // network peer has input arriving on the peer's threads and is polled
    // every time; a thin bot only when its socket has input or its time has
    // come, so that one thread drives thousands.
    class BotGroup
    {
    public:
        // Bots first to first + count - 1 of the run, with their peers
        // started; they wait for Start.
        BotGroup(const BotSettings& settings, uint32_t first, uint32_t count);
        ~BotGroup();

        // Bot i starts connecting at start + i / connectRate.
        void Start(Clock::time_point start, double connectRate);

        // Polls every bot that has input or whose time has come; returns the
        // earliest time one wants to be polled again.
        Clock::time_point Poll(Clock::time_point now);
        // Sleeps until the time, at most 2 ms, or until a thin bot's socket
        // has input.
        void Wait(Clock::time_point until);

        bool AllSettled() const;
        std::size_t Joined() const;
        std::size_t Failed() const;
        // Every bot has seen the given number of others (see Bot::HasSeen).
        bool AllHaveSeen(std::size_t others, bool updates) const;

        void Mark(Clock::time_point now);
        void Stop(Clock::time_point now);

        // One "bot" line per bot and one "failed <index> <reason>" line per
        // failed bot.
        void WriteReport(std::ostream& out) const;

        // Disconnects every bot, gives the notices a moment to leave and
        // releases the peers on several threads (each peer takes a while to
        // stop its threads).
        void Close();

        std::size_t Size() const { return m_bots.size(); }

    private:
        std::vector<std::unique_ptr<Bot>> m_bots;
        // When each bot wants to be polled, and whether its socket has input.
        std::vector<Clock::time_point> m_wake;
        std::vector<char> m_ready;
        // Watches the thin bots' sockets; -1 without thin bots.
        int m_epoll = -1;
        std::vector<epoll_event> m_events;
    };

    // The process's own figures: resident memory, threads and CPU time.
    tools::FieldList ProcessFigures();
}
