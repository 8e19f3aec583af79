// The tick statistics that load benches read: the recorder's lines, the
// reader's window, and the server binary writing them when told to.
#include "core/TickRecorder.h"
#include "lib/LoadStats.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace std::chrono_literals;
using vesk::TickRecorder;
using vesk::test::PollUntil;
using vesk::test::ServerProcess;
using vesk::test::TempDir;
using vesk::tools::ReadTicks;
using vesk::tools::TickSample;

namespace
{
    TickRecorder::Clock::time_point At(int64_t us)
    {
        return TickRecorder::Clock::time_point(std::chrono::microseconds(us));
    }

    int64_t Now()
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(TickRecorder::Clock::now().time_since_epoch())
            .count();
    }
}

TEST(TickStatistics, TheReaderTakesTheTicksThatStartedInItsWindow)
{
    TempDir dir;
    const std::string path = dir.Path() + "/ticks.txt";
    {
        TickRecorder recorder(path);
        recorder.Record(At(1000), At(1250), 1);
        recorder.Record(At(2000), At(2000), 10);
        recorder.Record(At(3000), At(4500), 10);
    }
    // A line the server is still writing when the reader looks.
    std::ofstream(path, std::ios::app) << "4000 12";

    const std::vector<TickSample> all = ReadTicks(path, 0, INT64_MAX);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].startUs, 1000);
    EXPECT_EQ(all[0].durationUs, 250);
    EXPECT_EQ(all[0].sleepMs, 1u);
    EXPECT_EQ(all[2].durationUs, 1500);

    // From the first start on, up to but not including the last.
    const std::vector<TickSample> window = ReadTicks(path, 1000, 3000);
    ASSERT_EQ(window.size(), 2u);
    EXPECT_EQ(window[1].startUs, 2000);
    EXPECT_TRUE(ReadTicks(dir.Path() + "/missing.txt", 0, INT64_MAX).empty());
}

TEST(TickStatistics, TheServerWritesEveryTickWhenTheVariableNamesAFile)
{
    TempDir dir;
    dir.WriteFile("config.lua", vesk::test::LoopbackConfig(vesk::test::FreeUdpPort()));
    const std::string path = dir.Path() + "/ticks.txt";
    const int64_t before = Now();
    setenv(TickRecorder::Variable, path.c_str(), 1);
    ServerProcess server(dir.Path());
    unsetenv(TickRecorder::Variable);

    std::vector<TickSample> ticks;
    ASSERT_TRUE(PollUntil([&] { return (ticks = ReadTicks(path, 0, INT64_MAX)).size() >= 12; }, 20s))
        << server.Output();
    // The sleep climbs by one each tick to 10 and stays there; the clock is
    // the one this process reads.
    for (size_t i = 0; i < ticks.size(); ++i)
        EXPECT_EQ(ticks[i].sleepMs, std::min<uint32_t>(static_cast<uint32_t>(i) + 1, 10)) << i;
    EXPECT_GE(ticks.front().startUs, before);
    EXPECT_LE(ticks.back().startUs, Now());
    EXPECT_EQ(server.Output().find(path), std::string::npos) << "the statistics stay out of the log";

    server.WriteLine("quit");
    EXPECT_EQ(server.WaitForExit(), 0) << server.Output();
}
