// When the allocator's free memory is given back: after it grew by more than
// the threshold since the last release, never again for the same free bytes.
#include "core/MemoryRelease.h"

#include <gtest/gtest.h>

#include <chrono>

namespace
{
    using vesk::MemoryRelease;
    using vesk::MemoryReleasePolicy;

    constexpr std::size_t MB = 1u << 20;

    TEST(MemoryReleasePolicy, ReleasesOnceTheFreeBytesGrewBeyondTheThresholdSinceTheLastRelease)
    {
        struct Step
        {
            std::size_t freeBytes;
            bool released;
            const char* what;
        };
        // Each released step is followed by the release, at the same free bytes.
        const Step steps[] = {
            {10 * MB, false, "little free at start-up"},
            {64 * MB, false, "at the threshold"},
            {65 * MB, true, "beyond it"},
            {65 * MB, false, "the same bytes, released already"},
            {120 * MB, false, "grown by less than the threshold since"},
            {130 * MB, true, "grown beyond it since the release"},
            {20 * MB, false, "used again"},
            {85 * MB, true, "freed again after a second burst"},
        };
        MemoryReleasePolicy policy(64 * MB);
        for (const Step& step : steps)
        {
            EXPECT_EQ(policy.ShouldRelease(step.freeBytes), step.released) << step.what;
            if (step.released)
                policy.Released(step.freeBytes);
        }
    }

    TEST(MemoryRelease, StopsAtOnceWhateverItsInterval)
    {
        const auto start = std::chrono::steady_clock::now();
        {
            MemoryRelease release(std::chrono::hours(1));
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
    }
}
