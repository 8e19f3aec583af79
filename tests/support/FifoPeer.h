#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test
{
    // Makes fifos and, from a thread of its own, opens and closes again the
    // other end of each for as long as it lives: whatever waits in an open
    // of one is let through (a reader then reads the end of the file), so
    // that code that should never wait there fails its test instead of
    // hanging it. Woken counts the readers it found waiting or reading.
    class FifoPeer
    {
    public:
        explicit FifoPeer(std::vector<std::string> paths);
        ~FifoPeer();

        FifoPeer(const FifoPeer&) = delete;
        FifoPeer& operator=(const FifoPeer&) = delete;

        int Woken() const { return m_woken; }

    private:
        std::vector<std::string> m_paths;
        std::atomic<bool> m_stop{false};
        std::atomic<int> m_woken{0};
        std::thread m_thread;
    };
}
