#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "support/TestPaths.h"

namespace vesk::test
{
    using namespace std::chrono_literals;

    // A folder under the system temp directory, removed with everything in it.
    class TempDir
    {
    public:
        TempDir();
        ~TempDir();
        const std::string& Path() const { return m_path; }
        void WriteFile(const std::string& name, const std::string& content) const;
        std::string ReadFile(const std::string& name) const;
        bool Exists(const std::string& name) const;

    private:
        std::string m_path;
    };

    // An account without privileges to run a server as, where the tests run
    // as root: root reads and writes past every permission.
    struct User
    {
        uid_t uid;
        gid_t gid;
    };
    std::optional<User> UnprivilegedUser();

    // A UDP port on loopback that nothing is bound to right now.
    uint16_t FreeUdpPort();

    // What the process reads as standard input: a pipe, or a terminal (a
    // pseudo-terminal without echo) for what only an operator at one gets.
    enum class Input
    {
        Pipe,
        Terminal,
    };

    // The real server binary, started in a folder with piped standard streams.
    // Output (stdout and stderr together) is collected on a thread; waits take
    // deadlines, so a test never depends on timing. Another binary (a tool)
    // runs the same way when named. Run as a user, the binary and the
    // libraries it loads from outside the system's folders run from a copy
    // that user may reach: a checkout in a folder only root may enter (root's
    // home) would keep it from starting.
    class ServerProcess
    {
    public:
        ServerProcess(const std::string& folder, const std::vector<std::string>& args = {},
            const std::string& binary = kServerBinary, std::optional<User> user = std::nullopt,
            Input input = Input::Pipe);
        ~ServerProcess();

        void WriteLine(const std::string& line);
        void CloseInput();
        void Signal(int signal);
        // Output is no longer read, as of a console nobody reads: once the
        // pipe is full the process's writes wait. Read again from Resume on
        // (and before the process is reaped at the end).
        void PauseOutput();
        void ResumeOutput();

        // True once text has appeared in the output.
        bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 30s);
        // True once the server has finished starting; false at once when its
        // start failed. Only the running loop answers console lines, after the
        // modules have loaded: every line the server logs during start-up
        // comes too early for a client to connect.
        bool WaitUntilRunning(std::chrono::milliseconds timeout = 30s);
        // The exit code, or 128 + signal for a killed process; empty on timeout.
        std::optional<int> WaitForExit(std::chrono::milliseconds timeout = 30s);

        std::string Output() const;
        pid_t Pid() const { return m_pid; }
        // The process's resident memory (VmRSS) in kB; -1 when unreadable.
        long ResidentKilobytes() const;

    private:
        void ReadOutput(int fd);

        pid_t m_pid = -1;
        int m_stdin = -1;
        std::optional<int> m_exit;
        mutable std::mutex m_mutex;
        std::condition_variable m_changed;
        std::string m_output;
        bool m_outputEnded = false;
        bool m_outputPaused = false;
        std::thread m_reader;
        // The copy a user runs, when one was needed.
        std::unique_ptr<TempDir> m_copy;
    };

    // Runs a shell command and returns what it wrote to standard output.
    std::string RunCommand(const std::string& command);

    // The resident memory of a process in kB; -1 when it cannot be read.
    long ResidentKilobytes(pid_t pid);

    // How many file descriptors a process has open; -1 when they cannot be
    // listed.
    long OpenDescriptors(pid_t pid);

    // A config.lua that binds the game port to loopback on the given port.
    std::string LoopbackConfig(uint16_t port, const std::string& extra = "");

    // The server in the folder, bound to a free loopback port (config.lua
    // written with the extra lines), once it runs. A port free when probed
    // may be bound by a server of another test first: then it starts again
    // on another port. Throws with the server's output when it never runs.
    // A wrapper (a program and its arguments) runs the server binary, which
    // it is given as its last argument; a user runs it as that user.
    std::unique_ptr<ServerProcess> StartOnFreePort(const TempDir& dir, uint16_t& port, const std::string& extra = "",
        const std::vector<std::string>& wrapper = {}, std::optional<User> user = std::nullopt);
    inline std::unique_ptr<ServerProcess> StartOnFreePort(const TempDir& dir, uint16_t& port, const std::string& extra,
        std::optional<User> user)
    {
        return StartOnFreePort(dir, port, extra, {}, user);
    }
}
