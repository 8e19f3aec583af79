// A module that opens files or sockets until it is refused, in the real
// server, beside a module that keeps opening files, writing the database,
// making sockets and being reloaded.
#include "support/ServerProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace
{
    using namespace std::chrono_literals;
    using ::testing::HasSubstr;
    using ::testing::Not;
    using vesk::test::ServerProcess;
    using vesk::test::TempDir;

    // Opens what it is told until refused (or 20000 are open, far more than
    // the process may have at the limit the test gives it), keeps them, and
    // says how many it holds and why the next was refused.
    const char* const hogScript = R"lua(
held = {}
Console:Subscribe('hog', function(args)
  local kind, refusal = args[1], nil
  for i = 1, 20000 do
    local made, why
    if kind == 'files' then
      made, why = io.open('server/main.lua')
    else
      local ok, result = pcall(UDPSocket.Create, 0)
      if ok then made = result else why = result end
    end
    if not made then refusal = why break end
    held[#held + 1] = made
  end
  print('hog holds ' .. #held .. ' ' .. kind .. ': ' .. tostring(refusal))
end)
Console:Subscribe('drop', function() held = {} print('hog dropped') end)
)lua";

    // What an ordinary mode does now and then; every step must work.
    const char* const honestScript = R"lua(
SQL:Execute('CREATE TABLE IF NOT EXISTS notes (step TEXT)')
Console:Subscribe('honest', function(args)
  local step = args[1]
  local f = assert(io.open('notes.txt', 'a'))
  f:write(step, '\n')
  f:close()
  local insert = SQL:Command('INSERT INTO notes VALUES (?)')
  insert:Bind(1, step)
  insert:Execute()
  local socket = UDPSocket.Create(0)
  socket:Close()
  local rows = SQL:Query('SELECT count(*) AS n FROM notes'):Execute()[1].n
  print('honest ' .. step .. ' done with ' .. rows .. ' rows')
end)
)lua";

    const std::string moduleFull = "too many files and sockets open in this module (256 at most)";

    struct HogCase
    {
        const char* kind;
        // How the refusal reaches the hog.
        std::string refusal;
    };

    void PrintTo(const HogCase& c, std::ostream* os) { *os << c.kind; }

    class ModuleDescriptors : public ::testing::TestWithParam<HogCase>
    {
    protected:
        // Runs a console line and waits for what it prints.
        ::testing::AssertionResult Console(const std::string& line, const std::string& expected)
        {
            const size_t before = server->Output().size();
            server->WriteLine(line);
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (server->Output().find(expected, before) == std::string::npos)
            {
                if (std::chrono::steady_clock::now() >= deadline)
                    return ::testing::AssertionFailure()
                           << "after " << line << " no " << expected << "\n" << server->Output().substr(before);
                std::this_thread::sleep_for(10ms);
            }
            return ::testing::AssertionSuccess();
        }

        // The soft limit on open files of the running server.
        std::string SoftFileLimit()
        {
            std::ifstream limits("/proc/" + std::to_string(server->Pid()) + "/limits");
            std::string line;
            while (std::getline(limits, line))
            {
                if (line.rfind("Max open files", 0) == 0)
                {
                    std::istringstream words(line.substr(14));
                    std::string soft;
                    words >> soft;
                    return soft;
                }
            }
            return "";
        }

        TempDir dir;
        uint16_t port = 0;
        std::unique_ptr<ServerProcess> server;
    };

    TEST_P(ModuleDescriptors, AModuleThatOpensUntilRefusedStarvesNoOtherAndNotTheServer)
    {
        const HogCase& hog = GetParam();
        dir.WriteFile("scripts/hog/server/main.lua", hogScript);
        dir.WriteFile("scripts/honest/server/main.lua", honestScript);
        // A small soft limit under a larger hard one, as many systems start
        // a process with.
        server = vesk::test::StartOnFreePort(dir, port, "", {"/usr/bin/prlimit", "--nofile=512:4096"});
        EXPECT_EQ(SoftFileLimit(), "4096");

        const std::string full = std::string("hog holds 256 ") + hog.kind + ": " + hog.refusal;
        ASSERT_TRUE(Console(std::string("hog ") + hog.kind, "hog holds "));
        ASSERT_TRUE(Console("honest 1", "honest 1 done with 1 rows"));
        ASSERT_TRUE(Console("reload honest", "Module honest loaded successfully"));
        ASSERT_TRUE(Console("honest 2", "honest 2 done with 2 rows"));
        EXPECT_THAT(server->Output(), HasSubstr(full));

        // Dropped without closing, what it held goes back once collected.
        ASSERT_TRUE(Console("drop", "hog dropped"));
        ASSERT_TRUE(Console(std::string("hog ") + hog.kind, full));
        // And all of it goes back when the module goes.
        ASSERT_TRUE(Console("reload hog", "Module hog loaded successfully"));
        ASSERT_TRUE(Console(std::string("hog ") + hog.kind, full));
        ASSERT_TRUE(Console("honest 3", "honest 3 done with 3 rows"));

        server->WriteLine("quit");
        EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
        EXPECT_THAT(server->Output(), Not(HasSubstr("Lua error in module honest")));
        EXPECT_EQ(dir.ReadFile("scripts/honest/notes.txt"), "1\n2\n3\n");
    }

    INSTANTIATE_TEST_SUITE_P(Kinds, ModuleDescriptors,
                             ::testing::Values(HogCase{"files", "server/main.lua: " + moduleFull},
                                               HogCase{"sockets", "Runtime Error: open: " + moduleFull}),
                             [](const auto& info) { return std::string(info.param.kind); });
}
