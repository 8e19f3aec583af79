#include "support/ServerProcess.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <boost/filesystem.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/resource.h>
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

    TEST_F(ProcessTest, MissingConfigFailsStartWaitsForKeyAndExitsWithOne)
    {
        ServerProcess server(dir.Path());
        ASSERT_TRUE(server.WaitForOutput("Press any key to continue..")) << server.Output();
        const std::string output = server.Output();
        EXPECT_NE(output.find("[error] | Unhandled exception during server startup: Unable to locate config.lua. "
                              "Please read server_readme.txt"),
                  std::string::npos)
            << output;
        EXPECT_LT(output.find("Unable to locate"), output.find("Press any key"));
        // The guide the message names ships in the default server folder.
        EXPECT_TRUE(fs::is_regular_file(fs::path(kSourceDir) / "server" / "server_readme.txt"));
        // The key wait holds the process until a key (here one byte) arrives.
        EXPECT_FALSE(server.WaitForExit(200ms));
        server.WriteLine("");
        EXPECT_EQ(server.WaitForExit(), 1);
    }

    TEST_F(ProcessTest, KeyWaitEndsAtEndOfInput)
    {
        ServerProcess server(dir.Path());
        ASSERT_TRUE(server.WaitForOutput("Press any key to continue.."));
        server.CloseInput();
        EXPECT_EQ(server.WaitForExit(), 1);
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

    TEST_F(ProcessTest, CrashWritesReadableMinidump)
    {
        uint16_t port = 0;
        const auto server = StartOnFreePort(dir, port);
        server->Signal(SIGSEGV);
        ASSERT_TRUE(server->WaitForOutput("Please provide this when you report this crash.")) << server->Output();
        EXPECT_TRUE(server->WaitForExit().has_value());

        const std::string output = server->Output();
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
