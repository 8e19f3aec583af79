/*
 * Runs operator lines from standard input on its own thread with an 8 MB stack. The constructor
 * makes a wake pipe and starts the thread. Run waits on the pipe's read end and standard input
 * together, and hands each complete line to RunLine, which executes it under the shared server
 * lock. Stop writes one byte into the pipe, which makes Run return, then joins the thread; the
 * destructor stops first and closes the pipe after.
 */
#include "core/InputThread.h"

#include "core/Console.h"
#include "core/CrashHandler.h"
#include "core/Logging.h"
#include "core/Server.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <poll.h>
#include <unistd.h>

namespace vesk
{
    namespace
    {
        // The stack a thread gets by default follows the process's stack
        // limit, and is 2 MB where there is none.
        constexpr size_t StackSize = 8 * 1024 * 1024;
    }

    InputThread::InputThread(Server* server, std::mutex* lock, std::function<void()> afterLine)
        : m_server(server)
        , m_lock(lock)
        , m_afterLine(std::move(afterLine))
    {
        if (pipe(m_wake) != 0)
            m_wake[0] = m_wake[1] = -1;
        pthread_attr_t attributes;
        int error = pthread_attr_init(&attributes);
        if (error == 0)
        {
            // A failure in any of these calls skips the rest and reaches the throw below with its
            // error code.
            error = pthread_attr_setstacksize(&attributes, StackSize);
            if (error == 0)
                error = pthread_create(&m_thread, &attributes, &InputThread::Start, this);
            pthread_attr_destroy(&attributes);
        }
        if (error != 0)
        {
            for (int fd : m_wake)
            {
                if (fd >= 0)
                    close(fd);
            }
            // m_running is still false here, and a constructor that throws runs no destructor, so
            // the pipe is closed just above.
            throw std::system_error(error, std::generic_category(), "Failed to start the console thread");
        }
        m_running = true;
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
        if (!m_running)
            return;
        const char byte = 0;
        if (m_wake[1] >= 0)
        {
            // The byte is never read, so the read end stays readable and every later poll in Run
            // returns at once. The write is retried only when a signal interrupted it.
            while (write(m_wake[1], &byte, 1) < 0 && errno == EINTR)
            {
            }
        }
        pthread_join(m_thread, nullptr);
        m_running = false;
    }

    void* InputThread::Start(void* self)
    {
        static_cast<InputThread*>(self)->Run();
        return nullptr;
    }

    void InputThread::RunLine(const std::string& line)
    {
        // Exceptions derived from std::exception are logged and do not end the thread. The lock is
        // held across the line and afterLine both.
        std::lock_guard<std::mutex> guard(*m_lock);
        try
        {
            m_server->GetConsole()->Execute(line);
        }
        catch (const std::exception& e)
        {
            VLOG(fatal) << "Uncaught exception: " << e.what();
        }
        if (m_afterLine)
            m_afterLine();
    }

    void InputThread::Run()
    {
        const SignalStack signalStack;
        std::string pending;
        bool endOfInput = false;
        while (m_server->running)
        {
            pollfd fds[2] = {{m_wake[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
            // After the end of input only the wake pipe is polled: standard input at its end would
            // poll readable for ever and make this loop spin.
            const int count = poll(fds, endOfInput ? 1 : 2, -1);
            if (count < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Any event on the pipe, a hang-up or error included, ends the thread, even with an
            // unterminated line still buffered.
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
            // Each line runs without its newline. For example, "a\nb\nc" runs a and b and keeps c
            // until more input or the end of input. A line that stops the server leaves the lines
            // after it unrun.
            while (m_server->running && (newline = pending.find('\n')) != std::string::npos)
            {
                const std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                RunLine(line);
            }
        }
    }
}
