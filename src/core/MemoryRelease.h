#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace vesk
{
    // Gives the allocator's free memory back to the system after a burst. A
    // join storm of thousands of players frees gigabytes of queued messages
    // once they are acknowledged, and the allocator kept those pages
    // resident for good. The policy alone is kept apart, for its tests.
    class MemoryReleasePolicy
    {
    public:
        explicit MemoryReleasePolicy(std::size_t threshold) : m_threshold(threshold) {}

        // Given the bytes the allocator holds free now, whether to release
        // them: when they grew by more than the threshold since the last
        // release. Released pages stay counted as free until they are used
        // again, so what was free at the last release is the baseline, and
        // it follows the free bytes down as they are used again.
        bool ShouldRelease(std::size_t freeBytes);
        // After a release, with the bytes free then.
        void Released(std::size_t freeBytes) { m_baseline = freeBytes; }

    private:
        std::size_t m_threshold;
        std::size_t m_baseline = 0;
    };

    // A thread that looks at the allocator's free bytes every interval and
    // releases them when the policy says so. It takes the allocator's locks
    // only for that look and the release.
    class MemoryRelease
    {
    public:
        static constexpr std::size_t DefaultThreshold = 64u << 20;

        explicit MemoryRelease(std::chrono::milliseconds interval = std::chrono::seconds(1),
            std::size_t threshold = DefaultThreshold);
        ~MemoryRelease();

        MemoryRelease(const MemoryRelease&) = delete;
        MemoryRelease& operator=(const MemoryRelease&) = delete;

        // The allocator's free bytes, as the policy reads them.
        static std::size_t FreeBytes();

    private:
        void Run();

        std::chrono::milliseconds m_interval;
        MemoryReleasePolicy m_policy;
        std::mutex m_mutex;
        std::condition_variable m_wake;
        bool m_stop = false;
        std::thread m_thread;
    };
}
