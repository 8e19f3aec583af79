#pragma once

#include <array>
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

    // The other messages of a player's client that fire script events. What
    // a module does with each is its own choice (a death may become a chat
    // line to everyone, a script message a line in the log), so each kind
    // has an allowance well above real play.
    enum class EventMessage : size_t
    {
        // Its own death: one a second, five at once. Coming back to life
        // takes the game seconds.
        Death,
        // Entering and leaving checkpoints, together: ten a second, twenty
        // at once.
        Checkpoint,
        // A client script's message to a module: thirty a second, sixty at
        // once.
        ScriptMessage,
        // Its client has loaded a module's files: ten a second, a hundred at
        // once (one a module at the join and after each reload).
        ModuleLoaded,
        // A sync that changes the player's state (on foot, passenger,
        // mounted gun, stunt position) or brings it back to life: ten a
        // second, twenty at once. Past that the sync is dropped whole, so the
        // state the scripts were told of stays the state the server holds.
        StateChangingSync,
        Count
    };
    constexpr std::array<Allowance::Limits, static_cast<size_t>(EventMessage::Count)> EventMessageLimits{{
        {1, 5},
        {10, 20},
        {30, 60},
        {10, 100},
        {10, 20},
    }};
    using EventAllowances = std::array<Allowance, EventMessageLimits.size()>;
    // A fresh allowance for each kind, with its limits.
    EventAllowances MakeEventAllowances();
}
