/*
 * Starts worker processes by running this same program again with pipes on its standard input and
 * output, and reads their output as whole lines without blocking. Worker owns the child's pid and
 * both of the parent's pipe ends, and its LineReader wraps the output end. Send writes control
 * lines, and Wait reaps the child or kills it once its time runs out. The destructor closes both
 * pipes before waiting, so the child sees the end of its input.
 */
#include "loadbot/Workers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk::loadbot
{
    LineReader::LineReader(int fd) : m_fd(fd)
    {
        // Non-blocking, so that Lines returns as soon as the pipe is empty instead of waiting for
        // more.
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }

    std::vector<std::string> LineReader::Lines()
    {
        char chunk[65536];
        // Drains everything readable now; EAGAIN ends the loop with the data read so far, and end
        // of file also marks the reader closed.
        for (;;)
        {
            const ssize_t got = read(m_fd, chunk, sizeof(chunk));
            if (got > 0)
            {
                m_buffer.append(chunk, static_cast<std::size_t>(got));
                continue;
            }
            if (got == 0)
                m_closed = true;
            else if (errno == EINTR)
                continue;
            break;
        }
        std::vector<std::string> lines;
        std::size_t start = 0;
        // Cuts out every complete line: e.g. a buffer of "a\nbc" yields "a" and keeps "bc" for the
        // next call.
        for (std::size_t end; (end = m_buffer.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(m_buffer.substr(start, end - start));
        m_buffer.erase(0, start);
        return lines;
    }

    Worker::Worker(const std::vector<std::string>& args)
    {
        int toChild[2];
        int fromChild[2];
        // O_CLOEXEC keeps these ends from staying open in the new program; the dup2 copies on
        // standard input and output do not carry the flag and survive execv.
        if (pipe2(toChild, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        if (pipe2(fromChild, O_CLOEXEC) != 0)
        {
            close(toChild[0]);
            close(toChild[1]);
            throw std::runtime_error("pipe failed");
        }
        // argv points into the strings of args, which must live until execv; the const_cast only
        // fits execv's signature.
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);

        m_pid = fork();
        if (m_pid < 0)
            throw std::runtime_error("fork failed");
        if (m_pid == 0)
        {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            // /proc/self/exe runs this same binary again; args[0] becomes the child's argv[0].
            execv("/proc/self/exe", argv.data());
            // Reached only when execv failed; _exit skips the exit handlers and stream flushes the
            // child inherited from the parent.
            _exit(127);
        }
        // The parent drops the child's ends, so it reads end of file once the child exits, and the
        // child sees end of input once m_input closes.
        close(toChild[0]);
        close(fromChild[1]);
        m_input = toChild[1];
        m_output = fromChild[0];
        m_lines.emplace(m_output);
        // A worker that died must not take the parent with it on the next
        // control line.
        signal(SIGPIPE, SIG_IGN);
    }

    Worker::~Worker()
    {
        if (m_input >= 0)
            close(m_input);
        if (m_output >= 0)
            close(m_output);
        // Wait(0) allows no grace: a child that is still running is killed and reaped.
        if (m_pid > 0)
            Wait(0);
    }

    void Worker::Send(const std::string& line)
    {
        const std::string text = line + "\n";
        if (m_input >= 0)
        {
            // The result is ignored; with SIGPIPE ignored, a write to a dead worker fails with
            // EPIPE instead of ending this process.
            ssize_t written = write(m_input, text.data(), text.size());
            (void)written;
        }
    }

    int Worker::Wait(double seconds)
    {
        if (m_pid <= 0)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        for (;;)
        {
            const pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid)
            {
                m_pid = -1;
                // Exit code after a normal exit, -1 after death by a signal.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // A failing waitpid also leads to the kill below.
            if (done < 0 || std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(m_pid, SIGKILL);
        // The blocking wait reaps the killed child, so that no zombie is left.
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return -1;
    }
}
