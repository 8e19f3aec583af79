/*
 * Reads the system clock since its epoch as a count of 100-ns ticks, truncated toward zero.
 */
#include "shared/Timer.h"

#include <chrono>
#include <ratio>

namespace vesk
{
    int64_t Timer::Now()
    {
        using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
        return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
}
