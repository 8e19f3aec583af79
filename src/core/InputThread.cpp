#include "core/InputThread.h"

#include "core/Console.h"
#include "core/Logging.h"
#include "core/Server.h"

#include <cerrno>
#include <exception>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace vesk
{
    InputThread::InputThread(Server* server, std::mutex* lock)
        : m_server(server)
        , m_lock(lock)
    {
        if (pipe(m_wake) != 0)
            m_wake[0] = m_wake[1] = -1;
        m_thread = std::thread([this] { Run(); });
    }

    InputThread::~InputThread()
    {
        Stop();
        for (int fd : m_wake)
        {
            if (fd >= 0)
                close(fd);
        }
    }

    void InputThread::Stop()
    {
        if (!m_thread.joinable())
            return;
        const char byte = 0;
        if (m_wake[1] >= 0)
        {
            while (write(m_wake[1], &byte, 1) < 0 && errno == EINTR)
            {
            }
        }
        m_thread.join();
    }

    void InputThread::RunLine(const std::string& line)
    {
        std::lock_guard<std::mutex> guard(*m_lock);
        try
        {
            m_server->GetConsole()->Execute(line);
        }
        catch (const std::exception& e)
        {
            VLOG(fatal) << "Uncaught exception: " << e.what();
        }
    }

    void InputThread::Run()
    {
        std::string pending;
        bool endOfInput = false;
        while (m_server->running)
        {
            pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            const int count = poll(fds, endOfInput ? 1 : 2, -1);
            if (count < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents)
                return;
            if (endOfInput || !fds[1].revents)
                continue;

            char buffer[4096];
            const ssize_t got = read(STDIN_FILENO, buffer, sizeof(buffer));
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
            {
                // End of input (a closed pipe, /dev/null): a last unterminated
                // line still runs, then nothing more is read.
                endOfInput = true;
                if (!pending.empty())
                    RunLine(pending);
                pending.clear();
                continue;
            }
            pending.append(buffer, static_cast<size_t>(got));
            size_t newline;
            while (m_server->running && (newline = pending.find('\n')) != std::string::npos)
            {
                const std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                RunLine(line);
            }
        }
    }
}
