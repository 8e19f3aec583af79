#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vesk
{
    // What one player's messages of a kind may make the server send to the
    // others: so many messages and so many bytes a second, each with a burst
    // that a quiet player saves up. A message over either is dropped whole.
    class Allowance
    {
    public:
        using Clock = std::chrono::steady_clock;

        struct Limits
        {
            double messagesPerSecond;
            double messageBurst;
            // No bound on bytes when 0.
            double bytesPerSecond = 0;
            double byteBurst = 0;
            // Dropped messages within one window that count as flooding.
            uint64_t floodAfter = 0;
            Clock::duration floodWindow = std::chrono::seconds(10);
        };

        explicit Allowance(const Limits& limits);

        enum class Verdict
        {
            Allowed,
            Dropped,
            // Dropped, and the sender has gone on far past the limit: the
            // drop past floodAfter within a window, given once.
            Flooding
        };

        // Takes a message of that many bytes from the allowance.
        Verdict Take(size_t bytes, Clock::time_point now);
        const Limits& GetLimits() const { return m_limits; }

    private:
        void Refill(Clock::time_point now);

        Limits m_limits;
        double m_messages;
        double m_bytes;
        Clock::time_point m_last;
        bool m_started = false;
        Clock::time_point m_windowStart;
        uint64_t m_droppedInWindow = 0;
        bool m_flooding = false;
    };

    // A player's chat lines: five a second (ten at once) and 1,000 bytes of
    // text a second (2,000 at once). The busiest honest talker stays well
    // within it, and what one player's lines cost every other player's link
    // stays near 1.2 kB a second, however fast the player sends. A player
    // who has 100 lines dropped within 10 seconds is kicked.
    constexpr Allowance::Limits ChatLimits{5, 10, 1000, 2000, 100, std::chrono::seconds(10)};
    // A player's calls on entering and leaving vehicles, their mounted guns
    // and stunt positions, each told to the players around: ten a second,
    // twenty at once.
    constexpr Allowance::Limits SeatCallLimits{10, 20};
}
