#pragma once

#include <functional>
#include <mutex>
#include <string>

#include <pthread.h>

namespace vesk
{
    class Server;

    // Reads operator lines from standard input and runs each under the server
    // lock. Stop() ends it even while it waits for input, so it never holds
    // the process at shut-down; at the end of input it stops reading (without
    // spinning) and only waits to be stopped. Console lines run module
    // handlers: the thread has a stack of the size scripts get on the main
    // thread, and a signal stack for the crash handler.
    class InputThread
    {
    public:
        // afterLine, when set, runs after each line under the lock (a seam for
        // test builds of the server).
        InputThread(Server* server, std::mutex* lock, std::function<void()> afterLine = {});
        ~InputThread();

        InputThread(const InputThread&) = delete;
        InputThread& operator=(const InputThread&) = delete;

        void Stop();

    private:
        static void* Start(void* self);
        void Run();
        void RunLine(const std::string& line);

        Server* m_server;
        std::mutex* m_lock;
        std::function<void()> m_afterLine;
        int m_wake[2] = {-1, -1};
        pthread_t m_thread = {};
        bool m_running = false;
    };
}
