#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::loadbot
{
    // The complete lines that arrived on a descriptor, read without waiting.
    class LineReader
    {
    public:
        // Makes the descriptor non-blocking; does not own it.
        explicit LineReader(int fd);

        std::vector<std::string> Lines();
        // True once the other end closed.
        bool Closed() const { return m_closed; }

    private:
        int m_fd;
        std::string m_buffer;
        bool m_closed = false;
    };

    // A worker process: this program started again with worker options, its
    // standard input and output piped to the parent. The parent writes
    // control lines ("mark", "stop") and reads report lines.
    class Worker
    {
    public:
        Worker(const std::vector<std::string>& args);
        ~Worker();

        Worker(const Worker&) = delete;
        Worker& operator=(const Worker&) = delete;

        void Send(const std::string& line);
        // The complete lines that arrived since the last call, without
        // waiting.
        std::vector<std::string> ReadLines() { return m_lines->Lines(); }
        bool Closed() const { return m_lines->Closed(); }

        // Waits for the worker to end until the deadline, then kills it.
        // Returns its exit status (or -1 when it had to be killed).
        int Wait(double seconds);

        pid_t Pid() const { return m_pid; }

    private:
        pid_t m_pid = -1;
        int m_input = -1;
        int m_output = -1;
        std::optional<LineReader> m_lines;
    };
}
