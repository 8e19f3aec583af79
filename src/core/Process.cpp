#include "core/Process.h"

#include "core/Console.h"
#include "core/CrashHandler.h"
#include "core/InputThread.h"
#include "core/Logging.h"
#include "core/Server.h"
#include "core/TickRecorder.h"

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

namespace vesk
{
    volatile std::sig_atomic_t g_quit = 0;

    namespace
    {
        std::mutex g_serverLock;
        std::weak_ptr<Server> g_server;

        // Interrupt, hang-up and terminate take the place of the console
        // control events: each asks the tick loop to end.
        void QuitSignalHandler(int)
        {
            g_quit = 1;
        }

        void InstallQuitHandlers()
        {
            struct sigaction action = {};
            action.sa_handler = &QuitSignalHandler;
            sigemptyset(&action.sa_mask);
            for (int signal : {SIGINT, SIGTERM, SIGHUP})
                sigaction(signal, &action, nullptr);
        }

        // Module scripts may hold half of the process's descriptors (files
        // and sockets; see DescriptorBudget): with the soft limit at the hard
        // one, the server's half is as large as the system lets it be. Nothing
        // here waits on descriptors with select, which a number past 1024
        // would overrun.
        void RaiseDescriptorLimit()
        {
            rlimit limit = {};
            if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
            {
                limit.rlim_cur = limit.rlim_max;
                setrlimit(RLIMIT_NOFILE, &limit);
            }
        }

        // What is attached to the process must not end it. A console pipe
        // whose reader went away (a pager closed early, a log shipper that
        // restarts) and a file-size limit reached by server.log or server.db
        // would each kill it by signal, without its shut-down; ignored, the
        // write fails instead and the code that made it says so.
        void IgnoreSignalsOfWhatIsAttached()
        {
            struct sigaction ignore = {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            for (int signal : {SIGPIPE, SIGXFSZ})
                sigaction(signal, &ignore, nullptr);
        }

        // One key without echo from a terminal. Anything else (a pipe from a
        // supervisor, a container's input that stays open) has no operator
        // to press one: waiting would keep the exit code from whoever
        // started the server.
        void WaitForKey()
        {
            termios saved = {};
            if (g_quit || !isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0)
                return;
            // The operator sees the request before the wait.
            FlushLogging();
            termios raw = saved;
            raw.c_lflag &= ~(ICANON | ECHO);
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &raw);
            // An interrupt or hang-up ends the wait as a key would.
            char key;
            while (read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR && !g_quit)
            {
            }
            tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        }

        // Waits until no receive-hook call still holds the server, so that the
        // last reference goes on this thread.
        void ReleaseServer(std::shared_ptr<Server>& holder)
        {
            PublishServer({});
            while (holder.use_count() > 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            holder.reset();
        }
    }

    void PublishServer(const std::weak_ptr<Server>& server)
    {
        std::lock_guard<std::mutex> guard(g_serverLock);
        g_server = server;
    }

    std::shared_ptr<Server> LockPublishedServer()
    {
        std::lock_guard<std::mutex> guard(g_serverLock);
        return g_server.lock();
    }

    bool StopRequested()
    {
        return g_quit != 0;
    }

    int RunProcess(int argc, char** argv, const ProcessHooks& hooks)
    {
        // First of all: a stop asked for while the server starts (config.lua
        // and the modules may take their time) ends it as one asked for while
        // it runs, with every loaded module's unload and exit code 0.
        InstallQuitHandlers();
        IgnoreSignalsOfWhatIsAttached();
        RaiseDescriptorLimit();

        // The package-search hook of the scripting runtime is installed here
        // once the module loader exists.

        unsetenv("SteamAppId");
        unsetenv("SteamGameId");

        std::unique_ptr<CrashHandler> crashHandler;
        const boost::filesystem::path dumpFolder = boost::filesystem::current_path() / "minidumps";
        boost::system::error_code error;
        if (!boost::filesystem::is_directory(dumpFolder, error) && !boost::filesystem::create_directory(dumpFolder, error))
        {
            std::cout << "Failed to create minidump path. O2-MP cannot gracefully exit without this folder. "
                         "Please ensure this directory is writable."
                      << std::endl;
        }
        else
            crashHandler = std::make_unique<CrashHandler>(dumpFolder);

        const std::string logProblem = LogFileProblem();
        if (!logProblem.empty())
        {
            std::cout << "Cannot write server.log: " << logProblem << std::endl;
            return 1;
        }
        InitLogging();

        // Outside the try: released the same way however the loop ends.
        std::shared_ptr<Server> server;
        int exitCode = 0;
        try
        {
            VLOG(info) << "VESK Server " << "0.1.4 (Build 719)";

            server = std::make_shared<Server>(argc, argv);
            PublishServer(server);

            if (!server->running)
            {
                VLOG(info) << "Press any key to continue..";
                WaitForKey();
                ReleaseServer(server);
                crashHandler.reset();
                StopLogging();
                return 1;
            }

            // A start that stopped on request built only part of the server:
            // no console line may reach it, and it never ticks.
            if (!g_quit)
            {
                std::mutex lock;
                InputThread input(server.get(), &lock, hooks.afterLine);

                const std::unique_ptr<TickRecorder> ticks = TickRecorder::FromEnvironment();
                while (!g_quit && server->running)
                {
                    uint32_t sleep;
                    {
                        std::lock_guard<std::mutex> guard(lock);
                        const TickRecorder::Clock::time_point start = TickRecorder::Clock::now();
                        sleep = server->Tick();
                        if (ticks)
                            ticks->Record(start, TickRecorder::Clock::now(), sleep);
                        if (hooks.afterTick)
                            hooks.afterTick();
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(sleep));
                }

                input.Stop();
            }
        }
        catch (const std::exception& e)
        {
            // The server did not stop on request: whoever started it must
            // be able to tell that from the exit code.
            VLOG(fatal) << "Uncaught exception: " << e.what();
            exitCode = 1;
        }
        catch (...)
        {
            VLOG(fatal) << "Uncaught exception of an unknown type";
            exitCode = 1;
        }

        if (server)
            ReleaseServer(server);
        crashHandler.reset();
        StopLogging();
        return exitCode;
    }
}
