#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace vesk
{
    // Developer tooling for load runs. When the environment variable
    // VESK_TICK_STATS names a file, the main loop writes one line per tick to
    // it: "<start> <duration> <sleep>", the tick's start on the monotonic
    // clock in microseconds (the same clock every process on the machine
    // reads), the tick's duration in microseconds and the sleep that follows
    // in milliseconds. Normal runs leave the variable unset and pay one null
    // check per tick; nothing of it goes to the log.
    class TickRecorder
    {
    public:
        using Clock = std::chrono::steady_clock;

        static constexpr const char* Variable = "VESK_TICK_STATS";

        // A recorder on the file the variable names, or none when it is unset
        // or empty or the file cannot be opened (said on standard error).
        static std::unique_ptr<TickRecorder> FromEnvironment();

        // Truncates the file; throws when it cannot be opened.
        explicit TickRecorder(const std::string& path);
        ~TickRecorder();

        TickRecorder(const TickRecorder&) = delete;
        TickRecorder& operator=(const TickRecorder&) = delete;

        void Record(Clock::time_point start, Clock::time_point end, uint32_t sleepMs);

    private:
        std::FILE* m_file = nullptr;
        Clock::time_point m_lastFlush;
    };
}
