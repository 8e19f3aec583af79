/*
 * Runs the server binary as a child process for tests, along with the helpers around it: temporary
 * folders, a free loopback UDP port, a config bound to it and readings from /proc. ServerProcess
 * forks the binary with stdin on the pipe or pseudo-terminal the caller picks and stdout and
 * stderr in one pipe. A reader thread appends that pipe to a shared output buffer under a mutex
 * and wakes waiters through a condition variable. Tests write console lines, wait for text or for
 * exit, and may pause the reader. StartOnFreePort ties these together and retries on a new port
 * when the bind collides.
 */
#include "support/ServerProcess.h"

#include <boost/filesystem.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace fs = boost::filesystem;

namespace vesk::test
{
    TempDir::TempDir()
    {
        // mkdtemp fills in the XXXXXX in place and creates the folder, so pattern holds the final
        // path afterward.
        std::string pattern = (fs::temp_directory_path() / "vesk-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }

    TempDir::~TempDir()
    {
        // Errors land in error instead of throwing, since an exception leaving a destructor ends
        // the program.
        boost::system::error_code error;
        // Tests may take write access away from the folder; give it back first.
        fs::permissions(m_path, fs::owner_all, error);
        fs::remove_all(m_path, error);
    }

    void TempDir::WriteFile(const std::string& name, const std::string& content) const
    {
        const fs::path file = fs::path(m_path) / name;
        fs::create_directories(file.parent_path());
        // Binary mode and truncation make the file hold exactly content, with parent folders made
        // first.
        std::ofstream out(file.string(), std::ios::binary | std::ios::trunc);
        out << content;
    }

    std::string TempDir::ReadFile(const std::string& name) const
    {
        // A missing file reads nothing, so the result is an empty string.
        std::ifstream in((fs::path(m_path) / name).string(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        return content.str();
    }

    bool TempDir::Exists(const std::string& name) const
    {
        return fs::exists(fs::path(m_path) / name);
    }

    uint16_t FreeUdpPort()
    {
        // Below the kernel's ephemeral range (32768 and up): every client
        // socket of the tests running in parallel takes an ephemeral port, so
        // a port handed out from that range could be taken again before the
        // server binds it.
        static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(getpid()));
        std::uniform_int_distribution<int> pick(20000, 32000);
        // Up to 100 random ports are tried, and a failed bind counts as a taken port. The bound
        // socket is closed at once, so the port is only known to have been free at that moment;
        // StartOnFreePort retries if the server later loses it.
        for (int attempt = 0; attempt < 100; ++attempt)
        {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(pick(random)));
            const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            close(fd);
            if (free)
                return ntohs(address.sin_port);
        }
        throw std::runtime_error("no free UDP port");
    }

    std::optional<User> UnprivilegedUser()
    {
        // Only root can switch to another user, so the result is empty otherwise and tests needing
        // it can skip.
        if (geteuid() != 0)
            return std::nullopt;
        const passwd* entry = getpwnam("nobody");
        // Without a "nobody" entry, 65534 is used for both the user and the group id.
        return entry ? User{entry->pw_uid, entry->pw_gid} : User{65534, 65534};
    }

    std::string RunCommand(const std::string& command)
    {
        std::string output;
        // popen runs the command through the shell; if it cannot start, the output is empty.
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return output;
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            output.append(chunk, n);
        ::pclose(pipe);
        return output;
    }

    long ResidentKilobytes(pid_t pid)
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
        {
            // A line such as "VmRSS:    1234 kB" gives 1234, since stol skips the leading spaces
            // and stops at " kB"; -1 means no such line, for example when the process is gone.
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        }
        return -1;
    }

    long OpenDescriptors(pid_t pid)
    {
        boost::system::error_code error;
        long count = 0;
        // Counts the entries of /proc/<pid>/fd; any error, such as a missing process or no
        // permission, gives -1.
        for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
             !error && it != end; it.increment(error))
            ++count;
        return error ? -1 : count;
    }

    std::string LoopbackConfig(uint16_t port, const std::string& extra)
    {
        std::ostringstream config;
        // extra goes after the Server table, so its lines can set further fields of it: port 20001
        // with extra "Server.X = 1" gives a table with BindPort = 20001 and then "Server.X = 1".
        config << "Server = { BindIP = \"127.0.0.1\", BindPort = " << port << ", Name = \"test server\" }\n" << extra
               << "\n";
        return config.str();
    }

    std::unique_ptr<ServerProcess> StartOnFreePort(const TempDir& dir, uint16_t& port, const std::string& extra,
        const std::vector<std::string>& wrapper, std::optional<User> user)
    {
        // Five attempts at most, each with a newly picked port and a config rewritten for it.
        for (int attempt = 0;; ++attempt)
        {
            port = FreeUdpPort();
            dir.WriteFile("config.lua", LoopbackConfig(port, extra));
            std::vector<std::string> args;
            std::string program = kServerBinary;
            if (!wrapper.empty())
            {
                // The wrapper's first element becomes the program and the rest its arguments, with
                // the server binary appended last: {"env", "A=1"} runs env A=1 followed by the
                // binary.
                args.assign(wrapper.begin() + 1, wrapper.end());
                args.push_back(kServerBinary);
                program = wrapper.front();
            }
            auto server = std::make_unique<ServerProcess>(dir.Path(), args, program, user);
            if (server->WaitUntilRunning())
                return server;
            const std::string output = server->Output();
            // Only a bind collision is retried; any other failure, or a fifth collision, throws
            // with the server's output.
            if (attempt == 4 || output.find("Address already in use") == std::string::npos)
                throw std::runtime_error("the server did not start:\n" + output);
        }
    }

    namespace
    {
        // A hard link where the file system allows one, else a copy; both
        // keep the file's permissions.
        void LinkOrCopy(const fs::path& from, const fs::path& to)
        {
            boost::system::error_code error;
            // A hard link fails across file systems, and then the file is copied instead.
            fs::create_hard_link(from, to, error);
            if (error)
                fs::copy_file(from, to);
        }

        // The shared libraries the binary loads from outside the system's
        // folders, as the loader resolves them.
        std::vector<fs::path> LibrariesOutsideTheSystem(const std::string& binary)
        {
            std::vector<fs::path> libraries;
            std::istringstream lines(RunCommand("ldd '" + binary + "' 2>/dev/null"));
            for (std::string line; std::getline(lines, line);)
            {
                // A line like "libx.so => /opt/libx.so (0x...)": arrow + 3 is the slash, and the
                // path runs up to " ("; lines without "=> /" are skipped.
                const size_t arrow = line.find("=> /");
                if (arrow == std::string::npos)
                    continue;
                const std::string path = line.substr(arrow + 3, line.find(" (", arrow) - arrow - 3);
                // Paths under /lib (which also covers /lib64) or /usr/ are left to the loader's
                // usual search.
                if (path.rfind("/lib", 0) != 0 && path.rfind("/usr/", 0) != 0)
                    libraries.emplace_back(path);
            }
            return libraries;
        }
    }

    ServerProcess::ServerProcess(const std::string& folder, const std::vector<std::string>& args,
        const std::string& binaryPath, std::optional<User> user, Input input)
    {
        std::string binary = binaryPath;
        std::vector<std::string> environment;
        // The child gets the parent's environment, extended below when it runs as another user.
        for (char** entry = environ; *entry; ++entry)
            environment.emplace_back(*entry);
        if (user)
        {
            // Another user runs a link of the binary in a new folder that everyone may read and
            // enter; m_copy owns that folder, so it is removed with this object.
            m_copy = std::make_unique<TempDir>();
            fs::permissions(m_copy->Path(), fs::owner_all | fs::group_read | fs::group_exe | fs::others_read |
                fs::others_exe);
            const fs::path copy = fs::path(m_copy->Path()) / fs::path(binary).filename();
            LinkOrCopy(binary, copy);
            binary = copy.string();
            // Searched before a run path the user may not enter.
            const fs::path libraries = fs::path(m_copy->Path()) / "lib";
            fs::create_directory(libraries);
            // Libraries are resolved from the original binary path, which is where its run path
            // points.
            for (const fs::path& library : LibrariesOutsideTheSystem(binaryPath))
                LinkOrCopy(library, libraries / library.filename());
            environment.push_back("LD_LIBRARY_PATH=" + libraries.string());
        }

        int in[2], out[2];
        // O_CLOEXEC keeps these ends out of the exec'd program; dup2 in the child makes fresh
        // descriptors 0, 1 and 2 without that flag, so only those survive execve.
        if (pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        if (input == Input::Pipe && pipe2(in, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        if (input == Input::Terminal)
        {
            // The master end stays with the parent as the writing end, and the slave becomes the
            // child's stdin, so the server reads from a terminal; O_NOCTTY keeps it from becoming
            // a controlling terminal.
            in[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            char name[128];
            if (in[1] < 0 || grantpt(in[1]) != 0 || unlockpt(in[1]) != 0 || ptsname_r(in[1], name, sizeof name) != 0)
                throw std::runtime_error("no pseudo-terminal");
            in[0] = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
            termios settings = {};
            if (in[0] < 0 || tcgetattr(in[0], &settings) != 0)
                throw std::runtime_error("no pseudo-terminal");
            // Typed keys would otherwise come back on the master, which
            // nothing reads.
            settings.c_lflag &= ~ECHO;
            tcsetattr(in[0], TCSANOW, &settings);
        }

        std::vector<char*> argv;
        argv.push_back(binary.data());
        // Writable copies give the char pointers execve takes; they and argv are built before
        // fork, so the child needs no allocation before execve.
        std::vector<std::string> copies = args;
        for (auto& arg : copies)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        // A write to a process that has died fails the test instead of
        // killing the whole test binary.
        signal(SIGPIPE, SIG_IGN);
        m_pid = fork();
        if (m_pid == 0)
        {
            // An ignored signal stays ignored across execve, so the default is restored for the
            // server.
            signal(SIGPIPE, SIG_DFL);
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            // Groups are set before the user id, since the process can no longer change them once
            // it has dropped root; exit codes 125, 126 and 127 tell which step failed in the
            // child.
            if (user && (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0))
                _exit(125);
            if (chdir(folder.c_str()) != 0)
                _exit(126);
            execve(binary.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        // The parent closes the child's ends, so the reader sees end of file once the child and
        // any process it leaves behind have closed stdout.
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        const int outFd = out[0];
        // The thread uses this object, so the destructor joins it before the members go away.
        m_reader = std::thread([this, outFd] { ReadOutput(outFd); });
    }

    ServerProcess::~ServerProcess()
    {
        // The pause is lifted first, so a blocked reader can drain the pipe and reach end of file;
        // otherwise the join below would hang.
        ResumeOutput();
        // A zero timeout checks once; a running server is killed and then reaped within ten
        // seconds.
        if (!WaitForExit(0ms))
        {
            kill(m_pid, SIGKILL);
            WaitForExit(10s);
        }
        if (m_stdin >= 0)
            close(m_stdin);
        if (m_reader.joinable())
            m_reader.join();
    }

    void ServerProcess::ReadOutput(int fd)
    {
        char buffer[4096];
        ssize_t got;
        // Interrupted reads are retried; end of file or any other error ends the loop.
        while ((got = read(fd, buffer, sizeof(buffer))) > 0 || (got < 0 && errno == EINTR))
        {
            if (got <= 0)
                continue;
            std::unique_lock<std::mutex> guard(m_mutex);
            m_output.append(buffer, static_cast<size_t>(got));
            m_changed.notify_all();
            // While paused, the reader stops taking data, so once the pipe buffer is full the
            // server's next write blocks.
            m_changed.wait(guard, [this] { return !m_outputPaused; });
        }
        close(fd);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_outputEnded = true;
        m_changed.notify_all();
    }

    void ServerProcess::WriteLine(const std::string& line)
    {
        const std::string data = line + "\n";
        // With SIGPIPE ignored, a write to a server that has died fails with an error here and
        // throws.
        if (write(m_stdin, data.data(), data.size()) < 0)
            throw std::runtime_error("write to server failed");
    }

    void ServerProcess::CloseInput()
    {
        // Closing the writing end gives the server end of file on a pipe stdin.
        close(m_stdin);
        m_stdin = -1;
    }

    void ServerProcess::Signal(int signal)
    {
        kill(m_pid, signal);
    }

    void ServerProcess::PauseOutput()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_outputPaused = true;
    }

    void ServerProcess::ResumeOutput()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_outputPaused = false;
        m_changed.notify_all();
    }

    bool ServerProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // The predicate is checked before waiting and searches all output so far, so text that has
        // already appeared returns true at once.
        return m_changed.wait_for(guard, timeout, [&] { return m_output.find(text) != std::string::npos; });
    }

    bool ServerProcess::WaitUntilRunning(std::chrono::milliseconds timeout)
    {
        // The line is sent before waiting; the wait ends at either the reply or "Press any key to
        // continue..", and only the reply counts as running.
        WriteLine("echo start-up finished");
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait_for(guard, timeout, [&] {
            return m_output.find("| start-up finished") != std::string::npos ||
                m_output.find("Press any key to continue..") != std::string::npos;
        });
        return m_output.find("| start-up finished") != std::string::npos;
    }

    std::optional<int> ServerProcess::WaitForExit(std::chrono::milliseconds timeout)
    {
        // A reaped child cannot be waited for again, so the first result is kept.
        if (m_exit)
            return m_exit;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true)
        {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid)
            {
                // A normal exit gives its status, and a signal gives 128 plus its number, so
                // SIGKILL (9) gives 137.
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // The last lines may still sit in the pipe: a caller that reads
                // Output() after the exit must see them. Children the process
                // left behind may hold the pipe open, so the wait is bounded.
                std::unique_lock<std::mutex> guard(m_mutex);
                // A paused reader never reaches end of file, so the pause also ends this wait.
                m_changed.wait_for(guard, std::chrono::seconds(5), [&] { return m_outputEnded || m_outputPaused; });
                return m_exit;
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            // Polling the child is the only portable wait with a deadline.
            std::this_thread::sleep_for(5ms);
        }
    }

    long ServerProcess::ResidentKilobytes() const
    {
        // Qualified because this member's own name hides the free function.
        return vesk::test::ResidentKilobytes(m_pid);
    }

    std::string ServerProcess::Output() const
    {
        // Returns a copy, so the caller reads it without holding the lock.
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_output;
    }
}
