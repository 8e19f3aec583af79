/*
 * Creates the fifos up front, then a background thread sweeps over them every 2 ms until
 * destruction, counting each sweep that finds a reader.
 */
#include "support/FifoPeer.h"

#include <chrono>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::test
{
    FifoPeer::FifoPeer(std::vector<std::string> paths) : m_paths(std::move(paths))
    {
        for (const std::string& path : m_paths)
        {
            // mkfifo fails when the path already exists, so each path must be new; a throw here
            // happens before any thread is started.
            if (::mkfifo(path.c_str(), 0600) != 0)
                throw std::runtime_error("cannot make the fifo " + path);
        }
        m_thread = std::thread([this] {
            while (!m_stop)
            {
                for (const std::string& path : m_paths)
                {
                    // Opening to write without waiting succeeds only while a
                    // reader has it open; this thread never holds both ends.
                    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0)
                    {
                        ++m_woken;
                        ::close(fd);
                    }
                    // A non-blocking open for reading succeeds even without a writer and releases
                    // anyone blocked opening to write; it is not counted.
                    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0)
                        ::close(fd);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }

    FifoPeer::~FifoPeer()
    {
        m_stop = true;
        m_thread.join();
    }
}
