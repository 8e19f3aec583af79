#pragma once

#include <mutex>
#include <thread>

namespace vesk
{
    class Server;

    // Reads operator lines from standard input and runs each under the server
    // lock. Stop() ends it even while it waits for input, so it never holds
    // the process at shut-down; at the end of input it stops reading (without
    // spinning) and only waits to be stopped.
    class InputThread
    {
    public:
        InputThread(Server* server, std::mutex* lock);
        ~InputThread();

        InputThread(const InputThread&) = delete;
        InputThread& operator=(const InputThread&) = delete;

        void Stop();

    private:
        void Run();
        void RunLine(const std::string& line);

        Server* m_server;
        std::mutex* m_lock;
        int m_wake[2] = {-1, -1};
        std::thread m_thread;
    };
}
