#pragma once

#include <cstdint>

namespace vesk
{
    // Elapsed time on the system wall clock in 100-ns ticks. The wall clock is
    // deliberately used (the server's start time and the vehicle timers read
    // the same clock), so setting the system time moves every reading.
    class Timer
    {
    public:
        Timer() : m_start(Now()) {}

        // The wall clock as a signed count of 100-ns ticks.
        static int64_t Now();

        void Restart() { m_start = Now(); }

        double GetHours() const { return Elapsed() / 36000000000.0; }
        double GetMinutes() const { return Elapsed() / 600000000.0; }
        double GetSeconds() const { return Elapsed() / 10000000.0; }
        double GetMilliseconds() const { return Elapsed() / 10000.0; }
        double GetMicroseconds() const { return Elapsed() / 10.0; }

    private:
        double Elapsed() const { return static_cast<double>(Now() - m_start); }

        int64_t m_start;
    };
}
