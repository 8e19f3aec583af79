/*
 * Runs a thread that wakes each interval, asks the policy whether the allocator's free bytes grew
 * past the threshold, and if so trims the heap and sets the policy's baseline to what is free
 * afterwards.
 */
#include "core/MemoryRelease.h"

#include <malloc.h>

namespace vesk
{
    bool MemoryReleasePolicy::ShouldRelease(std::size_t freeBytes)
    {
        if (freeBytes < m_baseline)
            m_baseline = freeBytes;
        // The baseline is lowered first, so the subtraction never wraps; e.g. threshold 64 MiB,
        // baseline 10 MiB, 80 MiB free: 70 > 64, so release.
        return freeBytes - m_baseline > m_threshold;
    }

    // m_thread is declared last, so every member Run reads is built before the thread starts.
    MemoryRelease::MemoryRelease(std::chrono::milliseconds interval, std::size_t threshold)
        : m_interval(interval), m_policy(threshold), m_thread([this] { Run(); })
    {
    }

    MemoryRelease::~MemoryRelease()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    std::size_t MemoryRelease::FreeBytes()
    {
        // Free chunks in the heaps and the arenas' unused tops; memory the
        // allocator took with mmap goes back by itself when freed.
        const struct mallinfo2 info = mallinfo2();
        return info.fordblks;
    }

    void MemoryRelease::Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_wake.wait_for(lock, m_interval, [this] { return m_stop; }))
        {
            if (!m_policy.ShouldRelease(FreeBytes()))
                continue;
            malloc_trim(0);
            m_policy.Released(FreeBytes());
        }
    }
}
