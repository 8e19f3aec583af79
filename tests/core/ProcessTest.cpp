#include "support/ServerProcess.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = boost::filesystem;
using namespace vesk::test;

namespace
{
    class ProcessTest : public ::testing::Test
    {
    protected:
        void WriteConfig(const std::string& extra = "")
        {
            dir.WriteFile("config.lua", LoopbackConfig(FreeUdpPort(), extra));
        }

        // For a server whose console output the test does not see: true once
        // server.log holds the text.
        bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 30s)
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (dir.ReadFile("server.log").find(text) == std::string::npos)
            {
                if (std::chrono::steady_clock::now() >= deadline)
                    return false;
                std::this_thread::sleep_for(10ms);
            }
            return true;
        }

        TempDir dir;
    };

    struct StopCase
    {
        const char* name;
        const char* line;
    };

    void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

    class ProcessStopTest : public ProcessTest, public ::testing::WithParamInterface<StopCase>
    {
    };

    TEST_P(ProcessStopTest, ConsoleCommandStopsWithExitCodeZero)
    {
        WriteConfig();
        ServerProcess server(dir.Path());
        ASSERT_TRUE(server.WaitForOutput("Succesfully loaded configuration")) << server.Output();
        server.WriteLine(GetParam().line);
        EXPECT_EQ(server.WaitForExit(), 0) << server.Output();
    }

    INSTANTIATE_TEST_SUITE_P(Commands, ProcessStopTest,
                             ::testing::Values(StopCase{"x", "x"}, StopCase{"exit", "exit"}, StopCase{"quit", "quit"},
                                               StopCase{"exit_with_trailing_blanks", "exit   "},
                                               StopCase{"quit_with_crlf", "quit\r"}),
                             [](const auto& info) { return std::string(info.param.name); });

    TEST_F(ProcessTest, CapitalisedExitIsNotACommand)
    {
        WriteConfig();
        ServerProcess server(dir.Path());
        ASSERT_TRUE(server.WaitForOutput("Succesfully loaded configuration"));
        server.WriteLine("Exit");
        server.WriteLine("echo still-running");
        ASSERT_TRUE(server.WaitForOutput("| still-running")) << server.Output();
        EXPECT_FALSE(server.WaitForExit(0ms));
        server.WriteLine("exit");
        EXPECT_EQ(server.WaitForExit(), 0);
    }

    struct SignalCase
    {
        const char* name;
        int signal;
    };

    void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

    class ProcessSignalTest : public ProcessTest, public ::testing::WithParamInterface<SignalCase>
    {
    };

    TEST_P(ProcessSignalTest, TerminationRequestEndsWithExitCodeZero)
    {
        uint16_t port = 0;
        const auto server = StartOnFreePort(dir, port);
        server->Signal(GetParam().signal);
        EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
    }

    INSTANTIATE_TEST_SUITE_P(Signals, ProcessSignalTest,
                             ::testing::Values(SignalCase{"SIGINT", SIGINT}, SignalCase{"SIGTERM", SIGTERM},
                                               SignalCase{"SIGHUP", SIGHUP}),
                             [](const auto& info) { return std::string(info.param.name); });

    // A start-up step that takes its time: it says it waits, then waits (at
    // most a minute) until the test makes the file go.
    std::string WaitForGo(const std::string& who)
    {
        return "print('" + who + " waiting')\n"
               "local deadline = os.time() + 60\n"
               "repeat local f = io.open('go') if f then f:close() break end until os.time() > deadline\n";
    }

    struct StartStopCase
    {
        const char* name;
        // What is slow: config.lua or a module's load.
        bool inModule;
        int signal;
    };

    void PrintTo(const StartStopCase& c, std::ostream* os) { *os << c.name; }

    class ProcessStartStopTest : public ProcessTest, public ::testing::WithParamInterface<StartStopCase>
    {
    };

    // A stop asked for while the server starts ends it as one asked for while
    // it runs: the modules loaded by then see their unload, the rest never
    // load, and the exit code is 0.
    TEST_P(ProcessStartStopTest, TerminationRequestDuringStartUpStopsWithExitCodeZero)
    {
        const StartStopCase& c = GetParam();
        const std::string unloadSeen = "Events:Subscribe('ModuleUnload', function() print(module_name .. "
                                       "' saw ModuleUnload') end)\n"
                                       "Events:Subscribe('ServerStart', function() print(module_name .. "
                                       "' saw ServerStart') end)\n";
        WriteConfig(c.inModule ? "" : WaitForGo("config"));
        dir.WriteFile("scripts/alpha/server/main.lua", unloadSeen);
        dir.WriteFile("scripts/slow/server/main.lua", unloadSeen + (c.inModule ? WaitForGo("slow") : ""));
        const std::string go = c.inModule ? "scripts/slow/go" : "go";

        ServerProcess server(dir.Path());
        ASSERT_TRUE(server.WaitForOutput(c.inModule ? "slow waiting" : "config waiting")) << server.Output();
        server.Signal(c.signal);
        dir.WriteFile(go, "");
        EXPECT_EQ(server.WaitForExit(), 0) << server.Output();

        const std::string log = dir.ReadFile("server.log");
        EXPECT_THAT(log, ::testing::HasSubstr("Server shutdown"));
        EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("saw ServerStart")));
        if (!c.inModule)
        {
            // Stopped before the network game or any module was made.
            EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Server started up successfully")));
            EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("Loading module")));
            return;
        }
        EXPECT_THAT(log, ::testing::HasSubstr("slow saw ModuleUnload"));
        // Modules load in folder order: alpha loads only when it comes first.
        bool alphaFirst = false;
        for (fs::directory_iterator it(dir.Path() + "/scripts"), end; it != end; ++it)
        {
            if (it->path().filename() == "alpha" || it->path().filename() == "slow")
            {
                alphaFirst = it->path().filename() == "alpha";
                break;
            }
        }
        EXPECT_EQ(log.find("Loading module alpha") != std::string::npos, alphaFirst) << log;
        EXPECT_EQ(log.find("alpha saw ModuleUnload") != std::string::npos, alphaFirst) << log;
    }

    INSTANTIATE_TEST_SUITE_P(
        Signals, ProcessStartStopTest,
        ::testing::Values(StartStopCase{"SIGINT_in_config", false, SIGINT},
                          StartStopCase{"SIGTERM_in_config", false, SIGTERM},
                          StartStopCase{"SIGHUP_in_config", false, SIGHUP},
                          StartStopCase{"SIGINT_in_module", true, SIGINT},
                          StartStopCase{"SIGTERM_in_module", true, SIGTERM},
                          StartStopCase{"SIGHUP_in_module", true, SIGHUP}),
        [](const auto& info) { return std::string(info.param.name); });

    // Input that is a pipe (a supervisor's, a container's) stays open and
    // sends nothing: no key will come, so none is waited for.
    TEST_F(ProcessTest, MissingConfigFailsStartAndExitsWithOneWithoutAKeyFromAPipe)
    {
        ServerProcess server(dir.Path());
        EXPECT_EQ(server.WaitForExit(), 1) << server.Output();
        const std::string output = server.Output();
        EXPECT_NE(output.find("[error] | Unhandled exception during server startup: Unable to locate config.lua. "
                              "Please read server_readme.txt"),
                  std::string::npos)
            << output;
        EXPECT_LT(output.find("Unable to locate"), output.find("Press any key to continue.."));
        // The guide the message names ships in the default server folder.
        EXPECT_TRUE(fs::is_regular_file(fs::path(kSourceDir) / "server" / "server_readme.txt"));
    }

    // At a terminal the key wait holds the process until a key arrives, or
    // the terminal goes.
    TEST_F(ProcessTest, KeyWaitAtATerminalEndsWithAKeyOrTheTerminal)
    {
        for (const bool key : {true, false})
        {
            SCOPED_TRACE(key ? "a key" : "the terminal closed");
            ServerProcess server(dir.Path(), {}, kServerBinary, std::nullopt, Input::Terminal);
            ASSERT_TRUE(server.WaitForOutput("Press any key to continue..")) << server.Output();
            EXPECT_FALSE(server.WaitForExit(200ms));
            if (key)
                server.WriteLine("");
            else
                server.CloseInput();
            EXPECT_EQ(server.WaitForExit(), 1);
        }
    }

    struct BrokenConfigCase
    {
        const char* name;
        // What follows a working configuration; empty for a folder in the
        // file's place.
        const char* tail;
        const char* error;
    };

    void PrintTo(const BrokenConfigCase& c, std::ostream* os) { *os << c.name; }

    class ProcessBrokenConfigTest : public ProcessTest, public ::testing::WithParamInterface<BrokenConfigCase>
    {
    };

    // Whatever the script set before it broke (here a password) must not
    // open a server without the rest: start-up stops with exit code 1.
    TEST_P(ProcessBrokenConfigTest, ConfigThatFailsToLoadStopsStartWithExitCodeOne)
    {
        const BrokenConfigCase& c = GetParam();
        if (*c.tail)
            WriteConfig(std::string("Server.Password = 'secret'\n") + c.tail);
        else
            fs::create_directory(fs::path(dir.Path()) / "config.lua");
        // The command line keeps a server that starts anyway off the default
        // port, where a real one may be running.
        ServerProcess server(dir.Path(), {"--bindip", "127.0.0.1", "--bindport", std::to_string(FreeUdpPort())});
        ASSERT_TRUE(server.WaitForOutput("Press any key to continue..")) << server.Output();
        const std::string output = server.Output();
        EXPECT_NE(output.find("Failed to load configuration Lua: "), std::string::npos) << output;
        EXPECT_NE(output.find(c.error), std::string::npos) << output;
        EXPECT_NE(output.find("[error] | Unhandled exception during server startup: config.lua could not be loaded "
                              "(see the error above); the server does not start without its configuration"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("Succesfully loaded configuration"), std::string::npos) << output;
        server.CloseInput();
        EXPECT_EQ(server.WaitForExit(), 1) << server.Output();
    }

    INSTANTIATE_TEST_SUITE_P(Configs, ProcessBrokenConfigTest,
        ::testing::Values(BrokenConfigCase{"syntax_error", "this is not lua\n", "syntax error near 'is'"},
                          BrokenConfigCase{"error_at_run_time", "error('no sections today')\n", "no sections today"},
                          BrokenConfigCase{"folder_in_its_place", "", "cannot read"}),
        [](const auto& info) { return std::string(info.param.name); });

    // A key read every second whose function raises (here from its second
    // read on, inside a tick) gives its default with one warning, read after
    // read, and the server goes on.
    TEST_F(ProcessTest, RaisingConfigFunctionFallsBackAndServerRuns)
    {
        uint16_t port = 0;
        const auto server = StartOnFreePort(dir, port,
            "reads = 0\n"
            "Server.SyncUpdate = function() reads = reads + 1 print('sync read ' .. reads)\n"
            "  if reads > 1 then error('sync broken') end return 100 end");
        ASSERT_TRUE(server->WaitForOutput("sync read 3")) << server->Output();
        server->WriteLine("echo alive");
        ASSERT_TRUE(server->WaitForOutput("| alive")) << server->Output();
        const std::string output = server->Output();
        const std::string warning = "[warn ] | Configuration value Server.SyncUpdate raised an error: ";
        const size_t first = output.find(warning);
        ASSERT_NE(first, std::string::npos) << output;
        EXPECT_NE(output.find("sync broken; using 180", first), std::string::npos) << output;
        EXPECT_EQ(output.find(warning, first + 1), std::string::npos) << output;
        server->WriteLine("exit");
        EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
    }

    struct StartFailureCase
    {
        const char* name;
        std::vector<std::string> args;
        std::string text;
    };

    void PrintTo(const StartFailureCase& c, std::ostream* os) { *os << c.name; }

    class ProcessStartFailureTest : public ProcessTest, public ::testing::WithParamInterface<StartFailureCase>
    {
    };

    // Each ends in the start-up failure record and exit code 1, never a signal.
    TEST_P(ProcessStartFailureTest, OptionStopsStartWithItsTextAndExitCodeOne)
    {
        WriteConfig();
        ServerProcess server(dir.Path(), GetParam().args);
        ASSERT_TRUE(server.WaitForOutput("Press any key to continue..")) << server.Output();
        EXPECT_NE(server.Output().find("Unhandled exception during server startup: " + GetParam().text),
                  std::string::npos)
            << server.Output();
        server.CloseInput();
        EXPECT_EQ(server.WaitForExit(), 1);
        const fs::path dumps = fs::path(dir.Path()) / "minidumps";
        EXPECT_TRUE(!fs::exists(dumps) || fs::is_empty(dumps)) << server.Output();
    }

    INSTANTIATE_TEST_SUITE_P(Options, ProcessStartFailureTest,
        ::testing::Values(
            StartFailureCase{"port_too_large", {"--bindport", "70000"},
                "the argument ('70000') for option '--bindport' is invalid"},
            StartFailureCase{"negative_port", {"--bindport", "-1"}, "the argument ('-1') for option '--bindport' is invalid"},
            StartFailureCase{"port_not_a_number", {"--bindport", "80x"},
                "the argument ('80x') for option '--bindport' is invalid"},
            StartFailureCase{"negative_players", {"--maxplayers", "-1"},
                "the argument ('-1') for option '--maxplayers' is invalid"},
            StartFailureCase{"players_beyond_32_bits", {"--maxplayers", "4294967296"},
                "the argument ('4294967296') for option '--maxplayers' is invalid"},
            StartFailureCase{"largest_player_count", {"--maxplayers", "4294967295"},
                "RakNet UDP startup failed: INVALID_MAX_CONNECTIONS (3)"},
            StartFailureCase{"hundred_million_players", {"--maxplayers", "100000000"},
                "RakNet UDP startup failed: INVALID_MAX_CONNECTIONS (3)"},
            StartFailureCase{"ten_million_players", {"--maxplayers", "10000000"},
                "RakNet UDP startup failed: INVALID_MAX_CONNECTIONS (3)"}),
        [](const auto& info) { return std::string(info.param.name); });

    TEST_F(ProcessTest, LogFileGrowsAcrossRuns)
    {
        WriteConfig();
        for (int run = 0; run < 2; ++run)
        {
            ServerProcess server(dir.Path(), {"--foo", "1", "stray-word"});
            ASSERT_TRUE(server.WaitForOutput("Succesfully loaded configuration"));
            server.WriteLine("exit");
            ASSERT_EQ(server.WaitForExit(), 0) << server.Output();
        }
        const std::string log = dir.ReadFile("server.log");
        size_t starts = 0;
        for (size_t at = log.find("VESK Server 0.1.4 (Build 719)"); at != std::string::npos;
             at = log.find("VESK Server 0.1.4 (Build 719)", at + 1))
            ++starts;
        EXPECT_EQ(starts, 2u) << log;
        // Every record: time, the seven-character tag and the message.
        std::istringstream lines(log);
        std::string line;
        while (std::getline(lines, line))
            EXPECT_THAT(line, ::testing::ContainsRegex(
                                  "^[0-9]{2}:[0-9]{2}:[0-9]{2} \\| \\[(debug|info |warn |error|fatal)\\] \\| "));
    }

    TEST_F(ProcessTest, EndOfInputKeepsServerRunningWithoutSpinning)
    {
        uint16_t port = 0;
        const auto server = StartOnFreePort(dir, port);
        server->CloseInput();

        auto cpuTicks = [&] {
            std::ifstream stat("/proc/" + std::to_string(server->Pid()) + "/stat");
            std::string field;
            long ticks = 0;
            for (int i = 1; i <= 15 && stat >> field; ++i)
                if (i == 14 || i == 15)
                    ticks += std::stol(field);
            return ticks;
        };
        const long before = cpuTicks();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(server->WaitForExit(1s));
        const double elapsedTicks =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * sysconf(_SC_CLK_TCK);
        // A reader spinning on end of file would burn a whole core.
        EXPECT_LT(cpuTicks() - before, elapsedTicks / 2);

        server->Signal(SIGINT);
        EXPECT_EQ(server->WaitForExit(), 0);
    }

    TEST_F(ProcessTest, UnwritableDumpFolderIsReportedOnceAndStartGoesOn)
    {
        WriteConfig();
        // A plain file where the folder should be: the folder cannot be made.
        dir.WriteFile("minidumps", "");
        ServerProcess server(dir.Path());
        ASSERT_TRUE(server.WaitForOutput("Succesfully loaded configuration")) << server.Output();
        server.WriteLine("exit");
        EXPECT_EQ(server.WaitForExit(), 0);
        const std::string message = "Failed to create minidump path. O2-MP cannot gracefully exit without this "
                                    "folder. Please ensure this directory is writable.";
        const std::string output = server.Output();
        const size_t first = output.find(message);
        ASSERT_NE(first, std::string::npos) << output;
        EXPECT_EQ(output.find(message, first + 1), std::string::npos);
    }

    TEST_F(ProcessTest, UnwritableLogFileIsNamedWithTheSystemsReasonAndExitsWithOne)
    {
        WriteConfig();
        fs::create_directory(fs::path(dir.Path()) / "server.log");
        ServerProcess server(dir.Path());
        EXPECT_EQ(server.WaitForExit(), 1) << server.Output();
        EXPECT_EQ(server.Output(), "Cannot write server.log: Is a directory\n");
        EXPECT_TRUE(fs::is_empty(fs::path(dir.Path()) / "minidumps"));
    }

    TEST_F(ProcessTest, LogFileThatStopsTakingRecordsIsReportedOnceAndTheLossCounted)
    {
        // A file size limit makes writes to server.log fail as a full disk
        // does, and lifting it lets them work again. With its signal ignored
        // (the server inherits that) the failing write reports it.
        struct sigaction ignore = {}, saved = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &saved);
        uint16_t port = 0;
        const auto server = StartOnFreePort(dir, port);
        sigaction(SIGXFSZ, &saved, nullptr);

        // Every record so far in the file before it is full.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (dir.ReadFile("server.log").find("| start-up finished\n") == std::string::npos)
        {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << dir.ReadFile("server.log");
            std::this_thread::sleep_for(10ms);
        }
        rlimit unlimited = {};
        ASSERT_EQ(prlimit(server->Pid(), RLIMIT_FSIZE, nullptr, &unlimited), 0);
        rlimit full = unlimited;
        full.rlim_cur = fs::file_size(fs::path(dir.Path()) / "server.log");
        ASSERT_EQ(prlimit(server->Pid(), RLIMIT_FSIZE, &full, nullptr), 0);
        constexpr int Records = 5;
        for (int i = 1; i <= Records; ++i)
            server->WriteLine("echo unwritten " + std::to_string(i));
        const std::string failed = "| [error] | Cannot write server.log: File too large. Records are lost until it "
                                   "can be written again.";
        ASSERT_TRUE(server->WaitForOutput(failed)) << server->Output();
        ASSERT_TRUE(server->WaitForOutput("| unwritten " + std::to_string(Records))) << server->Output();
        ASSERT_EQ(prlimit(server->Pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0);
        server->WriteLine("echo written again");
        ASSERT_TRUE(server->WaitForOutput("can be written again")) << server->Output();
        server->WriteLine("exit");
        ASSERT_EQ(server->WaitForExit(), 0);

        const std::string output = server->Output();
        EXPECT_EQ(output.find(failed, output.find(failed) + 1), std::string::npos) << output;
        // The file stopped taking records after the first failure: how many
        // it lacks depends on when the limit went, the count must match it.
        const std::string log = dir.ReadFile("server.log");
        int missing = 0;
        for (int i = 1; i <= Records; ++i)
            missing += log.find("| unwritten " + std::to_string(i) + "\n") == std::string::npos ? 1 : 0;
        ASSERT_GE(missing, 1) << log;
        const std::string recovered = "| [warn ] | server.log can be written again: " + std::to_string(missing) +
            (missing == 1 ? " record was lost\n" : " records were lost\n");
        const size_t notice = log.find(recovered);
        ASSERT_NE(notice, std::string::npos) << log;
        EXPECT_LT(notice, log.find("| written again\n")) << log;
        EXPECT_NE(output.find(recovered), std::string::npos) << output;
        EXPECT_EQ(log.find("Cannot write server.log"), std::string::npos) << log;
    }

    // A tick that meets an exception from the server's own code: the loop
    // ends, the server is shut down as after a stop, and whoever started it
    // learns from the exit code that it did not stop on request.
    TEST_F(ProcessTest, ExceptionFromATickIsLoggedAndEndsWithExitCodeOne)
    {
        WriteConfig();
        dir.WriteFile("scripts/watch/server/main.lua",
            "Events:Subscribe('ModuleUnload', function() print('watch unloads') end)");
        ServerProcess server(dir.Path(), {}, kTickFaultServerBinary);
        ASSERT_TRUE(server.WaitUntilRunning()) << server.Output();
        dir.WriteFile("tick-throws", "");
        EXPECT_EQ(server.WaitForExit(), 1) << server.Output();
        const std::string log = dir.ReadFile("server.log");
        const size_t fatal = log.find("| [fatal] | Uncaught exception: thrown from a tick\n");
        ASSERT_NE(fatal, std::string::npos) << log;
        EXPECT_LT(fatal, log.find("watch unloads", fatal)) << log;
        EXPECT_NE(log.find("| Server shutdown\n", fatal), std::string::npos) << log;
    }

    // A console pipe whose reader has gone (a pager quit early): the server
    // writes on to server.log alone, runs, and stops as asked.
    TEST_F(ProcessTest, ConsoleWhoseReaderLeftIsGivenUpAndTheServerRunsOn)
    {
        WriteConfig();
        dir.WriteFile("scripts/watch/server/main.lua",
            "Events:Subscribe('ModuleUnload', function() print('watch unloads') end)");
        // The shell reports how the server ended; its own output is ours.
        ServerProcess server(dir.Path(),
            {"-c", "\"$0\" 2>&1 | head -n 3 >/dev/null; echo \"server ended with ${PIPESTATUS[0]}\"", kServerBinary},
            "/bin/bash");
        server.WriteLine("echo start-up finished");
        ASSERT_TRUE(WaitForLog("| start-up finished\n")) << server.Output() << dir.ReadFile("server.log");
        server.WriteLine("echo written after the reader left");
        ASSERT_TRUE(WaitForLog("| written after the reader left\n")) << dir.ReadFile("server.log");
        server.WriteLine("exit");
        ASSERT_TRUE(server.WaitForOutput("server ended with ")) << server.Output();
        EXPECT_NE(server.Output().find("server ended with 0\n"), std::string::npos) << server.Output();
        const std::string log = dir.ReadFile("server.log");
        const std::string gone = "| [warn ] | Cannot write to the console: Broken pipe. Records go to server.log "
                                 "only from now on.\n";
        const size_t first = log.find(gone);
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(gone, first + 1), std::string::npos) << log;
        EXPECT_NE(log.find("watch unloads"), std::string::npos) << log;
        EXPECT_NE(log.find("| Server shutdown\n"), std::string::npos) << log;
    }

    // A stop while nobody reads the console (a paused pager, a stuck log
    // shipper) with a flood still queued for it: the console gets a few
    // seconds, the rest is dropped and counted in server.log.
    TEST_F(ProcessTest, StopWhileNobodyReadsTheConsoleEndsAndCountsWhatItDropped)
    {
        dir.WriteFile("scripts/flood/server/main.lua",
            "Console:Subscribe('flood', function() for i = 1, 20000 do print('flood ' .. i) end "
            "print('flood done') end)");
        uint16_t port = 0;
        const auto server = StartOnFreePort(dir, port);
        server->PauseOutput();
        server->WriteLine("flood");
        ASSERT_TRUE(WaitForLog("] flood done\n")) << dir.ReadFile("server.log");
        server->Signal(SIGINT);
        EXPECT_EQ(server->WaitForExit(), 0);
        const std::string log = dir.ReadFile("server.log");
        const size_t shutdown = log.find("| Server shutdown\n");
        ASSERT_NE(shutdown, std::string::npos) << log;
        const std::smatch dropped = [&] {
            std::smatch match;
            std::regex_search(log, match,
                std::regex("\\| \\[warn \\] \\| ([0-9]+) records not written to the console: it took no more "
                           "within 5 s of the shut-down\n"));
            return match;
        }();
        ASSERT_FALSE(dropped.empty()) << log.substr(shutdown);
        EXPECT_GT(std::stoul(dropped[1]), 0u);
        EXPECT_GT(size_t(dropped.position(0)), shutdown);
    }

    struct FileSizeCase
    {
        const char* name;
        // Whether the limit stops server.log at once, or leaves it room and
        // stops server.db.
        bool logFull;
        // The console line that writes, and what the failed write reports.
        const char* line;
        const char* failure;
    };

    void PrintTo(const FileSizeCase& c, std::ostream* os) { *os << c.name; }

    class ProcessFileSizeTest : public ProcessTest, public ::testing::WithParamInterface<FileSizeCase>
    {
    };

    // A file-size limit (the operator's, a container's) that server.log or
    // server.db reaches fails that write, which its writer reports; the
    // server runs on and stops as asked.
    TEST_P(ProcessFileSizeTest, LimitReachedFailsTheWriteAndTheServerRunsOn)
    {
        const FileSizeCase& c = GetParam();
        dir.WriteFile("scripts/grow/server/main.lua",
            "SQL:Execute('CREATE TABLE IF NOT EXISTS grow (data BLOB)') "
            "Console:Subscribe('grow', function() "
            "  print('grow: ' .. tostring(select(2, pcall(SQL.Execute, SQL, "
            "    'INSERT INTO grow VALUES (zeroblob(1048576))')))) end)");
        uint16_t port = 0;
        const auto server = StartOnFreePort(dir, port);
        ASSERT_TRUE(WaitForLog("| start-up finished\n"));
        const uintmax_t log = fs::file_size(fs::path(dir.Path()) / "server.log");
        const uintmax_t larger = std::max(log, fs::file_size(fs::path(dir.Path()) / "server.db"));
        rlimit limit = {};
        ASSERT_EQ(prlimit(server->Pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
        limit.rlim_cur = c.logFull ? log : larger + 256 * 1024;
        ASSERT_EQ(prlimit(server->Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
        server->WriteLine(c.line);
        EXPECT_TRUE(server->WaitForOutput(c.failure)) << server->Output();
        server->WriteLine("exit");
        EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
    }

    INSTANTIATE_TEST_SUITE_P(Files, ProcessFileSizeTest,
        ::testing::Values(
            FileSizeCase{"server_log", true, "echo unwritten", "| [error] | Cannot write server.log: File too large."},
            // SQLite names a full disk only for ENOSPC; the limit's EFBIG is
            // an I/O error to it.
            FileSizeCase{"server_db", false, "grow",
                "| [grow] grow: Runtime Error: Error when executing SQL: disk I/O error"}),
        [](const auto& info) { return std::string(info.param.name); });

    // Root enters any folder, a user only those it may: the tests' copy of
    // the server must start however closed the checkout that built it.
    TEST_F(ProcessTest, ServerRunAsAUserStartsFromAFolderOnlyRootMayEnter)
    {
        const std::optional<User> user = UnprivilegedUser();
        if (!user)
            GTEST_SKIP() << "only root may run the server as another user";
        TempDir checkout;
        const fs::path binary = fs::path(checkout.Path()) / "vesk-server";
        fs::copy_file(kServerBinary, binary);
        WriteConfig();
        ASSERT_EQ(::chown(dir.Path().c_str(), user->uid, user->gid), 0);
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        ServerProcess server(dir.Path(), {}, binary.string(), user);
        ASSERT_TRUE(server.WaitUntilRunning()) << server.Output();
        server.WriteLine("exit");
        EXPECT_EQ(server.WaitForExit(), 0) << server.Output();
    }

    // The dump the crash notice in the output names is in the dump folder,
    // and the stack walker reads a segmentation fault from it.
    void ExpectReadableMinidump(const std::string& output, const TempDir& dir)
    {
        const std::string lead = "OV2MP has crashed. A minidump has been created at \"";
        const size_t at = output.find(lead);
        ASSERT_NE(at, std::string::npos) << output;
        const size_t end = output.find("\".\n", at + lead.size());
        ASSERT_NE(end, std::string::npos);
        const fs::path dump = output.substr(at + lead.size(), end - at - lead.size());
        EXPECT_EQ(dump.parent_path(), fs::path(dir.Path()) / "minidumps");
        EXPECT_EQ(dump.extension(), ".dmp");
        ASSERT_TRUE(fs::exists(dump));

        const std::string command = std::string(kDepsPrefix) + "/bin/minidump_stackwalk " + dump.string() +
                                    " > " + dir.Path() + "/stackwalk.txt 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::string walk = dir.ReadFile("stackwalk.txt");
        EXPECT_NE(walk.find("Crash reason:  SIGSEGV"), std::string::npos) << walk;
    }

    TEST_F(ProcessTest, CrashWritesReadableMinidump)
    {
        uint16_t port = 0;
        const auto server = StartOnFreePort(dir, port);
        server->Signal(SIGSEGV);
        ASSERT_TRUE(server->WaitForOutput("Please provide this when you report this crash.")) << server->Output();
        EXPECT_TRUE(server->WaitForExit().has_value());
        ExpectReadableMinidump(server->Output(), dir);
    }

    struct OverflowCase
    {
        const char* name;
        // The file that makes the test build of the server overflow a stack.
        const char* file;
    };

    void PrintTo(const OverflowCase& c, std::ostream* os) { *os << c.name; }

    class ProcessOverflowTest : public ProcessTest, public ::testing::WithParamInterface<OverflowCase>
    {
    };

    // A thread whose stack is used up cannot run the crash handler on it:
    // the dump and the notice come only from a signal stack of its own.
    TEST_P(ProcessOverflowTest, StackOverflowWritesReadableMinidump)
    {
        WriteConfig();
        ServerProcess server(dir.Path(), {}, kTickFaultServerBinary);
        ASSERT_TRUE(server.WaitUntilRunning()) << server.Output();
        dir.WriteFile(GetParam().file, "");
        server.WriteLine("echo overflowing");
        ASSERT_TRUE(server.WaitForOutput("Please provide this when you report this crash.")) << server.Output();
        EXPECT_TRUE(server.WaitForExit().has_value());
        ExpectReadableMinidump(server.Output(), dir);
    }

    INSTANTIATE_TEST_SUITE_P(Threads, ProcessOverflowTest,
        ::testing::Values(OverflowCase{"main_thread", "tick-overflows"}, OverflowCase{"console_thread", "line-overflows"}),
        [](const auto& info) { return std::string(info.param.name); });
}

namespace
{
    TEST_F(ProcessTest, DatabaseIsCreatedAtStart)
    {
        uint16_t port = 0;
        const auto server = StartOnFreePort(dir, port);
        EXPECT_TRUE(dir.Exists("server.db"));
        server->WriteLine("exit");
        EXPECT_EQ(server->WaitForExit(), 0);
    }

    TEST_F(ProcessTest, UnopenableDatabaseFailsStart)
    {
        WriteConfig();
        fs::create_directory(fs::path(dir.Path()) / "server.db");
        ServerProcess server(dir.Path());
        ASSERT_TRUE(server.WaitForOutput("Press any key to continue..")) << server.Output();
        EXPECT_NE(server.Output().find("Unhandled exception during server startup: can't connect database"),
                  std::string::npos)
            << server.Output();
        server.CloseInput();
        EXPECT_EQ(server.WaitForExit(), 1);
    }
}
