/*
 * Tests the timer's wall-clock source and its unit conversions without depending on how long
 * anything takes. Now is bracketed by two system clock readings, each elapsed unit is bracketed by
 * the next coarser one, and Restart is checked against a clock mark taken just before it.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "shared/Timer.h"

namespace
{
    TEST(Timer, CountsHundredNanosecondTicksOfTheWallClock)
    {
        const auto before = std::chrono::system_clock::now().time_since_epoch();
        const int64_t now = vesk::Timer::Now();
        const auto after = std::chrono::system_clock::now().time_since_epoch();
        EXPECT_GE(now, std::chrono::duration_cast<std::chrono::microseconds>(before).count() * 10);
        // Truncating the later reading to microseconds drops at most 9 ticks, hence the 10-tick
        // allowance. For example, 5.0000099 s becomes 50000090 ticks, which stays under the true
        // 50000099 plus 10.
        EXPECT_LE(now, std::chrono::duration_cast<std::chrono::microseconds>(after).count() * 10 + 10);
    }

    // Each reading lies between two readings of the next coarser unit taken
    // around it, which pins every divisor without timing anything.
    TEST(Timer, ReadingsUseConsistentUnits)
    {
        vesk::Timer timer;
        struct Pair
        {
            double (vesk::Timer::*coarse)() const;
            double (vesk::Timer::*fine)() const;
            double factor;
        };
        const Pair pairs[] = {
            {&vesk::Timer::GetHours, &vesk::Timer::GetMinutes, 60.0},
            {&vesk::Timer::GetMinutes, &vesk::Timer::GetSeconds, 60.0},
            {&vesk::Timer::GetSeconds, &vesk::Timer::GetMilliseconds, 1000.0},
            {&vesk::Timer::GetMilliseconds, &vesk::Timer::GetMicroseconds, 1000.0},
        };
        for (const auto& p : pairs)
        {
            const double first = (timer.*p.coarse)();
            const double fine = (timer.*p.fine)();
            const double last = (timer.*p.coarse)();
            EXPECT_GE(first, 0.0);
            // The relative slack of 1e-12 absorbs rounding in the divisions, and taking the coarse
            // reading before and after means passing time can only widen the bracket.
            EXPECT_LE(first * p.factor, fine * (1 + 1e-12));
            EXPECT_LE(fine, last * p.factor * (1 + 1e-12));
        }
    }

    TEST(Timer, RestartStartsAgainFromNow)
    {
        vesk::Timer timer;
        const int64_t created = vesk::Timer::Now();
        // Busy-waiting ages the timer by about 100000 ticks, so a Restart that did not reset it
        // would exceed the short span measured around it.
        while (vesk::Timer::Now() < created + 100000) {}  // 10 ms of wall clock
        const int64_t mark = vesk::Timer::Now();
        timer.Restart();
        const double elapsedTicks = timer.GetMicroseconds() * 10.0;
        const int64_t end = vesk::Timer::Now();
        EXPECT_GE(elapsedTicks, 0.0);
        EXPECT_LE(elapsedTicks, double(end - mark));
    }
}
