// vesk-loadbot: many game clients against one server, for load measurements.
//
//   vesk-loadbot --port 7777 --bots 500 --duration 30
//   vesk-loadbot --port 7777 --bots 500 --server-pid 1234 --tick-file ticks.txt
//
// Each bot is a network peer of its own (the network library holds one
// connection per peer to a given server address), or with --thin a connection
// that speaks the library's datagram layer itself over one socket: it
// connects, joins with its own name and platform id, sends on-foot syncs along
// its path at the rate the server gives, and counts what it receives. Bots connect at --connect-rate
// per second; once all have joined (or failed) and --settle seconds have
// passed, the measuring window opens for --duration seconds, and the report
// covers that window. More bots than --per-process are spread over worker
// processes (this program started again), each driving its share from one
// thread.
//
// With --server-pid the run also reads the server's CPU time, resident memory
// and the receive queue of its UDP port from /proc; with --tick-file, the
// file the server writes when started with VESK_TICK_STATS set, the tick
// durations and sleep values of the window. tools/loadbot/bench.sh does all
// of it against a server it starts itself.
#include "lib/LoadStats.h"
#include "loadbot/BotGroup.h"
#include "loadbot/ProcFiles.h"
#include "loadbot/Workers.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace
{
    namespace po = boost::program_options;
    using namespace vesk::loadbot;
    using Fields = std::map<std::string, double>;

    // Measured: see tools/loadbot/README.md.
    constexpr uint32_t DefaultPerProcess = 100;
    // The --per-process default with --thin; main chooses between this and DefaultPerProcess only
    // when the option was not given.
    constexpr uint32_t DefaultThinPerProcess = 2500;

    // How the window ends: Window runs the whole --duration; Joins and Updates end it once every
    // bot has seen every other bot, Updates also requiring updates from each.
    enum class Until
    {
        Window,
        Joins,
        Updates
    };

    // Every setting of one invocation; the parent hands its own command line to the workers, so
    // both sides build the same Options and the workers add only their share.
    struct Options
    {
        BotSettings bot;
        uint32_t bots = 10;
        uint32_t perProcess = DefaultPerProcess;
        double connectRate = 200;
        double duration = 30;
        double settle = 2;
        double joinTimeout = 30;
        Until until = Until::Window;
        // 0 turns off every reading of the server.
        pid_t serverPid = 0;
        std::string tickFile;
        std::string reportFile;
        bool perBot = false;

        // Set for a worker process.
        std::optional<uint32_t> workerFirst;
        // Set together with workerFirst: the number of bots the worker drives, starting at
        // workerFirst.
        uint32_t workerCount = 0;
    };

    // Microseconds since Clock's epoch; the parent sends the start this way and the worker turns
    // it back with FromMicroseconds, so the value names the same moment only when both processes
    // read the same Clock.
    int64_t ToMicroseconds(Clock::time_point time)
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    }

    Clock::time_point FromMicroseconds(int64_t us)
    {
        return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us)));
    }

    double Seconds(Clock::duration duration)
    {
        return std::chrono::duration<double>(duration).count();
    }

    Clock::duration FromSeconds(double seconds)
    {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    // The last moment any process of the run may still be busy: past it
    // everything stops by itself.
    Clock::time_point HardDeadline(const Options& options, Clock::time_point start)
    {
        // The time to start every connection, plus each phase, plus 60 s of slack: e.g. 500 bots
        // at 200 per second with the defaults give 2.5 + 30 + 2 + 30 + 60 = 124.5 s after the
        // start. The division runs in double, so a fractional rate works.
        return start + FromSeconds(options.bots / options.connectRate + options.joinTimeout + options.settle +
                           options.duration + 60);
    }

    // The run's share of bots for one process: the earlier processes take the
    // remainder, one bot each.
    std::vector<std::pair<uint32_t, uint32_t>> Shares(uint32_t bots, uint32_t perProcess)
    {
        // Rounds up: e.g. 250 bots at 100 per process need 3 processes.
        const uint32_t processes = (bots + perProcess - 1) / perProcess;
        std::vector<std::pair<uint32_t, uint32_t>> shares;
        uint32_t first = 0;
        for (uint32_t p = 0; p < processes; ++p)
        {
            // Continuing the example, 250 / 3 is 83 with a remainder of 1, so the shares are (0,
            // 84), (84, 83) and (167, 83).
            const uint32_t count = bots / processes + (p < bots % processes ? 1 : 0);
            shares.emplace_back(first, count);
            first += count;
        }
        return shares;
    }

    // ---- worker process ----------------------------------------------------

    // Control lines from the parent on standard input, read without waiting;
    // "stop" and "close" also when the parent went away.
    class ControlInput
    {
    public:
        // Once standard input has reached end of file, every call appends "stop" and "close" after
        // any lines still buffered, so a worker whose parent died stops and ends by itself.
        std::vector<std::string> Lines()
        {
            std::vector<std::string> lines = m_reader.Lines();
            if (m_reader.Closed())
                lines.insert(lines.end(), {"stop", "close"});
            return lines;
        }

    private:
        // Makes standard input non-blocking as soon as a ControlInput exists.
        LineReader m_reader{STDIN_FILENO};
    };

    void SleepUntil(Clock::time_point wake, Clock::time_point now)
    {
        // Never longer than a few milliseconds: messages arrive at any time.
        const Clock::time_point limit = now + std::chrono::milliseconds(2);
        // Wakes at the earlier of the wanted time and now + 2 ms; a wake time already past returns
        // at once.
        std::this_thread::sleep_until(std::min(wake, limit));
    }

    // Worker side of a run: builds its share of bots, prints "ready", waits for "go
    // <microseconds>", drives the bots until "stop" or the hard deadline, writes its report ending
    // in "end", and then keeps the bots connected until "close". Returns 1 when no start arrived
    // within 120 s.
    int RunWorker(const Options& options)
    {
        // Counts every bot of the whole run, not only this share, because AllHaveSeen asks whether
        // each bot has seen all the rest.
        const std::size_t others = options.bots - 1;
        const bool updates = options.until == Until::Updates;
        BotGroup group(options.bot, *options.workerFirst, options.workerCount);
        // Printed only after BotGroup's constructor has started the peers; std::endl flushes, so
        // the parent's non-blocking reader sees it at once.
        std::cout << "ready" << std::endl;

        // Until the parent says when the run starts.
        ControlInput control;
        std::optional<Clock::time_point> start;
        const Clock::time_point readyDeadline = Clock::now() + std::chrono::seconds(120);
        while (!start && Clock::now() < readyDeadline)
        {
            for (const std::string& line : control.Lines())
            {
                // rfind at position 0 tests for the "go " prefix, and stoll throws on a malformed
                // number, which main reports with exit code 2. A "stop" or "close" before the
                // start ends the worker with 0, which also covers a parent that closed its pipe.
                if (line.rfind("go ", 0) == 0)
                    start = FromMicroseconds(std::stoll(line.substr(3)));
                else if (line == "stop" || line == "close")
                    return 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // No start arrived within 120 s.
        if (!start)
            return 1;
        group.Start(*start, options.connectRate);

        // Worked out from the shared start and the same options as the parent's, so every process
        // stops by itself at the same moment.
        const Clock::time_point deadline = HardDeadline(options, *start);
        bool settledSaid = false;
        bool satisfiedSaid = false;
        double cpuAtMark = 0;
        bool stopped = false;
        while (!stopped)
        {
            Clock::time_point now = Clock::now();
            // The earliest time any bot wants polling again; Wait below sleeps until then, at most
            // 2 ms.
            const Clock::time_point next = group.Poll(now);
            // The "settled" and "satisfied" lines each go out only once; the parent takes the
            // joined count from the settled line.
            if (!settledSaid && group.AllSettled())
            {
                std::cout << vesk::tools::FormatFields("settled",
                                 {{"joined", static_cast<double>(group.Joined())},
                                     {"failed", static_cast<double>(group.Failed())}})
                          << std::endl;
                settledSaid = true;
            }
            // Never sent in Window mode.
            if (options.until != Until::Window && !satisfiedSaid && group.AllHaveSeen(others, updates))
            {
                std::cout << "satisfied" << std::endl;
                satisfiedSaid = true;
            }
            for (const std::string& line : control.Lines())
            {
                // Read again for each line, so that Mark and Stop get the time at which their line
                // was handled.
                now = Clock::now();
                if (line == "mark")
                {
                    group.Mark(now);
                    // This worker's CPU time at the mark, the base of cpu_window_s in the report;
                    // 0 when /proc could not be read.
                    cpuAtMark = ReadCpuSeconds(getpid()).value_or(0.0);
                }
                else if (line == "stop")
                {
                    group.Stop(now);
                    stopped = true;
                }
            }
            // Past the hard deadline the worker stops without waiting for a "stop" line.
            if (now >= deadline)
            {
                group.Stop(now);
                stopped = true;
            }
            // No wait once stopped: the report goes out straight away.
            if (!stopped)
                group.Wait(next);
        }
        // Bot and failed lines come first, then the process line, then "end", which tells the
        // parent that the report is complete.
        group.WriteReport(std::cout);
        vesk::tools::FieldList process = ProcessFigures();
        process.emplace_back("bots", static_cast<double>(group.Size()));
        // CPU seconds spent between "mark" and now.
        process.emplace_back("cpu_window_s", ReadCpuSeconds(getpid()).value_or(0.0) - cpuAtMark);
        std::cout << vesk::tools::FormatFields("process", process) << '\n' << "end" << std::endl;

        // The bots stay until the parent has every report: bots leaving now
        // would show up as quits in the windows of the other processes.
        for (bool close = false; !close && Clock::now() < deadline;)
        {
            // The bots keep being polled, so they stay connected and keep answering the server
            // until "close" arrives or the deadline passes; the close that ControlInput appends
            // ends this loop too when the parent is gone.
            const Clock::time_point now = Clock::now();
            group.Wait(group.Poll(now));
            for (const std::string& line : control.Lines())
                close = close || line == "close";
        }
        // Disconnects the bots and releases their peers before the worker returns.
        group.Close();
        return 0;
    }

    // ---- parent process ------------------------------------------------------

    // The bots of the run as the parent sees them: its own group when they
    // fit in one process, otherwise the workers.
    class Run
    {
    public:
        // One process for the whole run when Shares gives at most one share; otherwise one worker
        // per share, each started with the parent's own arguments plus its --worker-first and
        // --worker-count.
        Run(const Options& options, const std::vector<std::string>& args) : m_options(options)
        {
            const auto shares = Shares(options.bots, options.perProcess);
            if (shares.size() <= 1)
            {
                m_local = std::make_unique<BotGroup>(options.bot, 0, options.bots);
                return;
            }
            for (const auto& [first, count] : shares)
            {
                // args[0] stays first and becomes the worker's argv[0]; boost parses the appended
                // hidden options like any others.
                std::vector<std::string> workerArgs = args;
                workerArgs.insert(workerArgs.end(),
                    {"--worker-first", std::to_string(first), "--worker-count", std::to_string(count)});
                m_workers.push_back(std::make_unique<WorkerState>(workerArgs));
            }
        }

        // Waits until every worker has its peers up; false at the deadline.
        bool WaitReady(Clock::time_point deadline)
        {
            for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now())
            {
                Poll(now);
                // With a local group m_workers is empty, so all_of is true at once.
                if (std::all_of(m_workers.begin(), m_workers.end(), [](const auto& w) { return w->ready; }))
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return false;
        }

        // The local group starts here; each worker gets the same start time in microseconds and
        // starts its own group at that moment.
        void Start(Clock::time_point start)
        {
            if (m_local)
                m_local->Start(start, m_options.connectRate);
            for (auto& worker : m_workers)
                worker->process.Send("go " + std::to_string(ToMicroseconds(start)));
        }

        // Lets everything move on; returns when to come back.
        Clock::time_point Poll(Clock::time_point now)
        {
            // Comes back within 2 ms at the latest, sooner when the local group asks for it;
            // worker lines are read and sorted into their states here.
            Clock::time_point next = now + std::chrono::milliseconds(2);
            if (m_local)
                next = std::min(next, m_local->Poll(now));
            for (auto& worker : m_workers)
            {
                for (const std::string& line : worker->process.ReadLines())
                    worker->Take(line);
            }
            return next;
        }

        void Wait(Clock::time_point until)
        {
            // Only the local group can wait on its sockets; with workers the parent just sleeps,
            // at most 2 ms.
            if (m_local)
                m_local->Wait(until);
            else
                SleepUntil(until, Clock::now());
        }

        bool Settled() const
        {
            if (m_local)
                return m_local->AllSettled();
            // A worker counts as settled once its "settled" line has arrived.
            return std::all_of(m_workers.begin(), m_workers.end(), [](const auto& w) { return w->settled; });
        }

        bool Satisfied() const
        {
            if (m_local)
                return m_local->AllHaveSeen(m_options.bots - 1, m_options.until == Until::Updates);
            // Only workers that sent "satisfied" count, and they send it only outside Window mode.
            return std::all_of(m_workers.begin(), m_workers.end(), [](const auto& w) { return w->satisfied; });
        }

        std::size_t Joined() const
        {
            if (m_local)
                return m_local->Joined();
            // Each worker adds the joined count from its settled line, so a worker that has not
            // settled yet adds 0.
            std::size_t joined = 0;
            for (const auto& worker : m_workers)
                joined += static_cast<std::size_t>(worker->joined);
            return joined;
        }

        void Mark(Clock::time_point now)
        {
            if (m_local)
            {
                m_local->Mark(now);
                // The parent's own CPU time is the bots' cost only when they run here; the workers
                // measure themselves on "mark".
                m_cpuAtMark = ReadCpuSeconds(getpid()).value_or(0.0);
            }
            for (auto& worker : m_workers)
                worker->process.Send("mark");
        }

        // Workers stop their bots when they read "stop"; nothing waits for them here.
        void Stop(Clock::time_point now)
        {
            if (m_local)
                m_local->Stop(now);
            for (auto& worker : m_workers)
                worker->process.Send("stop");
        }

        // Every report line of the run: "bot", "failed" and "process" lines.
        std::vector<std::string> CollectReports(Clock::time_point deadline)
        {
            std::vector<std::string> lines;
            if (m_local)
            {
                // Builds the same lines a worker prints, without "end", so that both cases feed
                // one parser in RunParent.
                std::ostringstream report;
                m_local->WriteReport(report);
                vesk::tools::FieldList process = ProcessFigures();
                process.emplace_back("bots", static_cast<double>(m_local->Size()));
                process.emplace_back("cpu_window_s", ReadCpuSeconds(getpid()).value_or(0.0) - m_cpuAtMark);
                report << vesk::tools::FormatFields("process", process) << '\n';
                std::istringstream in(report.str());
                for (std::string line; std::getline(in, line);)
                    lines.push_back(line);
                return lines;
            }
            for (auto& worker : m_workers)
            {
                // One deadline covers all workers together, so a slow worker shortens the wait for
                // the ones after it. Reading stops at "end", at end of file from a dead worker, or
                // at the deadline.
                while (!worker->ended && !worker->process.Closed() && Clock::now() < deadline)
                {
                    for (const std::string& line : worker->process.ReadLines())
                        worker->Take(line);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                // An incomplete report is still used, as far as it got.
                if (!worker->ended)
                    std::cerr << "worker " << worker->process.Pid() << " gave no complete report" << std::endl;
                lines.insert(lines.end(), worker->report.begin(), worker->report.end());
            }
            return lines;
        }

        // Ends the bots: the local group here, the workers on their own.
        void Close()
        {
            // Every worker gets "close" before any is waited for, so they all release their peers
            // at the same time; each then has up to 60 s before it is killed.
            if (m_local)
                m_local->Close();
            for (auto& worker : m_workers)
                worker->process.Send("close");
            for (auto& worker : m_workers)
            {
                // Wait returns -1 after a kill or a death by a signal, otherwise the exit code.
                if (worker->process.Wait(60) != 0)
                    std::cerr << "worker " << worker->process.Pid() << " did not end cleanly" << std::endl;
            }
        }

        // The parent counts as the one process when it drives the bots itself.
        std::size_t Processes() const { return m_local ? 1 : m_workers.size(); }

    private:
        struct WorkerState
        {
            explicit WorkerState(const std::vector<std::string>& args) : process(args) {}

            // Sorts one worker line: the control words set the flags, a settled line also gives
            // the joined count, and every other line (bot, failed, process) is kept for the
            // report.
            void Take(const std::string& line)
            {
                if (line == "ready")
                    ready = true;
                else if (line == "satisfied")
                    satisfied = true;
                else if (line == "end")
                    ended = true;
                else if (line.rfind("settled", 0) == 0)
                {
                    settled = true;
                    // The parsed fields form a map, so a settled line without "joined" reads as 0.
                    if (auto fields = vesk::tools::ParseFields(line))
                        joined = fields->second["joined"];
                }
                else
                    report.push_back(line);
            }

            Worker process;
            bool ready = false;
            bool settled = false;
            bool satisfied = false;
            bool ended = false;
            double joined = 0;
            std::vector<std::string> report;
        };

        // A reference: the Options must outlive the Run, as RunParent's do.
        const Options& m_options;
        // Set only when the whole run fits one process; then m_workers stays empty.
        std::unique_ptr<BotGroup> m_local;
        double m_cpuAtMark = 0;
        std::vector<std::unique_ptr<WorkerState>> m_workers;
    };

    // What the parent reads about the server from outside.
    struct ServerFigures
    {
        // Read before the Run is built, so before any bot connected.
        ProcStatus before;
        ProcStatus atStop;
        double cpuAtMark = 0;
        double cpuAtStop = 0;
        // The highest resident memory of the once-a-second samples in the window and the one at
        // the stop.
        uint64_t rssMaxKb = 0;
        std::optional<UdpQueue> queueAtMark;
        std::optional<UdpQueue> queueAtStop;
        uint64_t rxQueueMaxBytes = 0;
        std::vector<vesk::tools::TickSample> ticks;

        // Keeps the maxima; when no socket is bound to the port, the queue maximum stays as it
        // was.
        void Sample(pid_t pid, uint16_t port)
        {
            rssMaxKb = std::max(rssMaxKb, ReadProcStatus(pid).rssKb);
            if (auto queue = ReadUdpQueue(port))
                rxQueueMaxBytes = std::max(rxQueueMaxBytes, queue->rxQueueBytes);
        }
    };

    // Waits until the server has written a tick that started after the
    // window, so that the window's ticks are all in the file.
    std::vector<vesk::tools::TickSample> ReadWindowTicks(
        const std::string& path, Clock::time_point from, Clock::time_point to)
    {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline)
        {
            // A tick at or after the window's end in the file means every tick of the window is
            // already written; checked every 50 ms for at most 5 s, after which the window's ticks
            // are read as they stand.
            if (!vesk::tools::ReadTicks(path, ToMicroseconds(to), INT64_MAX).empty())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return vesk::tools::ReadTicks(path, ToMicroseconds(from), ToMicroseconds(to));
    }

    // The per-bot figures shown, in order; all of them go into the report
    // file.
    const std::vector<std::pair<std::string, std::string>> Shown = {
        {"join_ms", "join time (ms)"},
        {"sync_rate_ms", "on-foot sync rate (ms)"},
        {"syncs_per_s", "syncs sent per second"},
        {"sync_late_ms_mean", "sync lateness, mean (ms)"},
        {"sync_late_ms_max", "sync lateness, max (ms)"},
        {"updates_per_s", "update messages per second"},
        {"entries_per_s", "update entries per second"},
        {"received_bytes_per_s", "bytes received per second"},
        {"wire_bytes_per_s", "bytes on the wire per second"},
        {"spawns", "spawns"},
        {"despawns", "despawns"},
        {"joins", "player joins"},
        {"quits", "player quits"},
        {"malformed_updates", "malformed updates"},
        {"ping_ms", "ping (ms)"},
        {"seen_joined", "players seen joining (run)"},
        {"seen_spawned", "players seen spawning (run)"},
        {"seen_updated", "players seen in updates (run)"},
    };

    // No decimals for whole values or for magnitudes of 1000 and more, otherwise precision digits:
    // e.g. 7.0 gives "7", 12.34 gives "12.3" and 1234.56 gives "1235".
    std::string Number(double value, int precision = 1)
    {
        std::ostringstream text;
        text << std::fixed << std::setprecision(std::fabs(value) >= 1000 || value == std::floor(value) ? 0 : precision)
             << value;
        return text.str();
    }

    // Parent side: starts the bots, runs the join, settle and window phases, collects every report
    // and prints the summary. Returns 0 when every bot joined and the window was satisfied, 1 when
    // not, and 2 when the workers never got ready.
    int RunParent(const Options& options, const std::vector<std::string>& args)
    {
        const bool measureServer = options.serverPid > 0;
        ServerFigures server;
        if (measureServer)
            server.before = ReadProcStatus(options.serverPid);

        Run run(options, args);
        // On failure the workers that did start get "stop" and "close" before the parent gives up.
        if (!run.WaitReady(Clock::now() + std::chrono::seconds(120)))
        {
            std::cerr << "the worker processes did not get their bots ready" << std::endl;
            run.Stop(Clock::now());
            run.Close();
            return 2;
        }
        // 100 ms ahead, so that the "go" lines reach every worker before the moment they name.
        const Clock::time_point start = Clock::now() + std::chrono::milliseconds(100);
        const Clock::time_point hardDeadline = HardDeadline(options, start);
        run.Start(start);

        // Joining: until every bot joined or failed.
        const Clock::time_point joinDeadline =
            start + FromSeconds(options.bots / options.connectRate + options.joinTimeout);
        // Progress goes to standard error every 5 s while the bots join.
        Clock::time_point nextProgress = Clock::now() + std::chrono::seconds(5);
        // The join phase ends when every bot has joined or failed, or at the last start plus
        // --join-timeout: e.g. 500 bots at 200 per second with a 30 s timeout give 32.5 s after
        // the start.
        for (Clock::time_point now = Clock::now(); !run.Settled() && now < joinDeadline; now = Clock::now())
        {
            run.Wait(run.Poll(now));
            if (now >= nextProgress)
            {
                std::cerr << "joining: " << run.Joined() << " of " << options.bots << std::endl;
                nextProgress = now + std::chrono::seconds(5);
            }
        }
        // The run goes on with the bots that made it.
        if (!run.Settled())
            std::cerr << "not every bot joined or failed in time; measuring the ones that did" << std::endl;
        // A moment for the streaming passes to catch up with the last joins,
        // so that the window shows the steady state.
        if (options.until == Until::Window)
        {
            // Settling happens only in Window mode; the bots are still polled throughout.
            const Clock::time_point settled = Clock::now() + FromSeconds(options.settle);
            for (Clock::time_point now = Clock::now(); now < settled; now = Clock::now())
                run.Wait(run.Poll(now));
        }

        // Nothing to measure without bots, and nothing to wait for when a bot
        // that failed can never see the others.
        const bool skipWindow =
            run.Joined() == 0 || (options.until != Until::Window && run.Joined() < options.bots);

        // The measuring window.
        Clock::time_point windowStart = Clock::now();
        // Each worker takes its own CPU base on "mark"; the server's base is read right after.
        run.Mark(windowStart);
        if (measureServer)
        {
            server.cpuAtMark = ReadCpuSeconds(options.serverPid).value_or(0.0);
            server.queueAtMark = ReadUdpQueue(options.bot.port);
        }
        // With skipWindow the deadline equals the window's start and the loop below never runs;
        // otherwise the window is cut at the hard deadline, when the workers stop by themselves.
        const Clock::time_point windowDeadline =
            skipWindow ? windowStart : std::min(windowStart + FromSeconds(options.duration), hardDeadline);
        Clock::time_point nextSample = windowStart;
        for (Clock::time_point now = Clock::now(); now < windowDeadline; now = Clock::now())
        {
            // In Joins and Updates mode the window ends early once all bots are satisfied.
            if (options.until != Until::Window && run.Satisfied())
                break;
            // Server samples once a second, starting on the window's first pass.
            if (measureServer && now >= nextSample)
            {
                server.Sample(options.serverPid, options.bot.port);
                nextSample = now + std::chrono::seconds(1);
            }
            run.Wait(run.Poll(now));
        }
        // Window mode always counts as satisfied; otherwise it is asked once more, for bots that
        // got there during the last pass.
        const bool satisfied = options.until == Until::Window || run.Satisfied();
        const Clock::time_point windowEnd = Clock::now();
        // The bots stay connected after "stop" until "close", so the server's end figures below
        // are still taken with them connected.
        run.Stop(windowEnd);
        if (measureServer)
        {
            server.cpuAtStop = ReadCpuSeconds(options.serverPid).value_or(0.0);
            server.atStop = ReadProcStatus(options.serverPid);
            server.queueAtStop = ReadUdpQueue(options.bot.port);
            server.Sample(options.serverPid, options.bot.port);
        }
        // Up to 30 s for the reports of all workers together.
        const std::vector<std::string> lines = run.CollectReports(Clock::now() + std::chrono::seconds(30));
        // The tick file is read only when the server is measured too.
        if (measureServer && !options.tickFile.empty())
            server.ticks = ReadWindowTicks(options.tickFile, windowStart, windowEnd);
        // Closes before anything is printed; every figure is in lines by now.
        run.Close();

        // Sort the report lines.
        std::vector<Fields> bots;
        std::vector<Fields> processes;
        std::map<std::string, int> failures;
        // Sorts the raw lines into bot figures, process figures and a count per failure reason; a
        // line that ParseFields rejects is dropped.
        for (const std::string& line : lines)
        {
            if (line.rfind("failed ", 0) == 0)
            {
                // Skips the index after "failed ": e.g. "failed 12 join timeout" counts under
                // "join timeout"; with no blank after the index the reason is "?".
                const std::size_t reason = line.find(' ', 7);
                ++failures[reason == std::string::npos ? "?" : line.substr(reason + 1)];
                continue;
            }
            auto parsed = vesk::tools::ParseFields(line);
            if (!parsed)
                continue;
            if (parsed->first == "bot")
                bots.push_back(parsed->second);
            else if (parsed->first == "process")
                processes.push_back(parsed->second);
        }
        // Workers report in process order; sorting by index restores the order of the run.
        std::sort(bots.begin(), bots.end(),
            [](const Fields& a, const Fields& b) { return a.at("index") < b.at("index"); });
        std::vector<Fields> joined;
        for (Fields& bot : bots)
        {
            // Only bots whose joined field is 1 go into the figures; a missing field reads as 0.
            if (bot["joined"] == 1)
                joined.push_back(bot);
        }

        std::ostringstream out;
        std::vector<std::string> summary;
        // The window as it actually ran, shorter than --duration when --until ended it early or it
        // was skipped.
        const double window = Seconds(windowEnd - windowStart);
        out << "vesk-loadbot: " << options.bots << " bots, " << joined.size() << " joined, "
            << options.bots - joined.size() << " not; " << run.Processes() << " process"
            << (run.Processes() == 1 ? "" : "es") << " of up to " << options.perProcess << " bots; window "
            << Number(window, 2) << " s\n";
        summary.push_back(vesk::tools::FormatFields("summary",
            {{"bots", options.bots}, {"joined", static_cast<double>(joined.size())},
                {"reported", static_cast<double>(bots.size())}, {"processes", static_cast<double>(run.Processes())},
                {"per_process", options.perProcess}, {"window_s", window}, {"satisfied", satisfied ? 1.0 : 0.0}}));
        for (const auto& [reason, count] : failures)
            out << "  failed: " << count << " x " << reason << "\n";

        out << "per joined bot over the window:" << std::setw(14) << "min" << std::setw(12) << "median"
            << std::setw(12) << "max" << std::setw(14) << "total" << "\n";
        vesk::tools::FieldList aggregate;
        // The aggregate keys come from the first reported bot, joined or not; a key that a joined
        // bot lacks reads as 0 for it.
        if (!bots.empty())
        {
            for (const auto& [key, value] : bots.front())
            {
                std::vector<double> values;
                for (Fields& bot : joined)
                    values.push_back(bot[key]);
                const vesk::tools::Spread spread = vesk::tools::Summarise(values);
                aggregate.insert(aggregate.end(), {{key + "_min", spread.min}, {key + "_median", spread.median},
                                                      {key + "_max", spread.max}, {key + "_total", spread.total}});
            }
        }
        // The printed table covers only the Shown keys, in Shown's order.
        for (const auto& [key, label] : Shown)
        {
            std::vector<double> values;
            for (Fields& bot : joined)
                values.push_back(bot[key]);
            const vesk::tools::Spread spread = vesk::tools::Summarise(values);
            out << "  " << std::left << std::setw(42) << label << std::right << std::setw(12) << Number(spread.min)
                << std::setw(12) << Number(spread.median) << std::setw(12) << Number(spread.max) << std::setw(14)
                << Number(spread.total) << "\n";
        }
        // The aggregate line holds min, median, max and total of every key, not only the shown
        // ones.
        summary.push_back(vesk::tools::FormatFields("aggregate", aggregate));

        out << "bot processes:\n";
        double processCpu = 0;
        for (Fields& process : processes)
        {
            // At least 1, so that a process line with 0 bots or none given does not divide by
            // zero.
            const double count = std::max(process["bots"], 1.0);
            processCpu += process["cpu_window_s"];
            // CPU is given as CPU seconds per second of window: e.g. 3 s in a 30 s window prints
            // 0.10.
            out << "  " << Number(process["bots"]) << " bots: resident " << Number(process["rss_kb"] / 1024) << " MB ("
                << Number(process["rss_kb"] / count) << " kB per bot), " << Number(process["threads"]) << " threads ("
                << Number(process["threads"] / count, 2) << " per bot), CPU "
                << Number(window > 0 ? process["cpu_window_s"] / window : 0, 2) << " s/s in the window\n";
        }

        if (measureServer)
        {
            // Server CPU seconds per second of window, from the two readings around it.
            const double cpuPerSecond = window > 0 ? (server.cpuAtStop - server.cpuAtMark) / window : 0;
            // Growth from before the bots to the stop, spread over the joined bots: e.g. 20000 kB
            // to 70000 kB with 500 joined gives 100 kB per bot.
            const double rssPerBot = joined.empty()
                ? 0
                : (static_cast<double>(server.atStop.rssKb) - static_cast<double>(server.before.rssKb)) / joined.size();
            std::vector<double> durations;
            std::vector<double> sleeps;
            for (const auto& tick : server.ticks)
            {
                durations.push_back(tick.durationUs / 1000.0);
                sleeps.push_back(tick.sleepMs);
            }
            const vesk::tools::Spread tick = vesk::tools::Summarise(durations);
            const vesk::tools::Spread sleep = vesk::tools::Summarise(sleeps);
            std::vector<double> wire;
            for (Fields& bot : joined)
                wire.push_back(bot["wire_bytes_per_s"]);
            const vesk::tools::Spread bytes = vesk::tools::Summarise(wire);
            // Mean of the bots' received wire bytes per second: e.g. a total of 1000000 over 500
            // joined bots gives 2000.
            const double bytesPerBot = joined.empty() ? 0 : bytes.total / joined.size();
            // A failed reading at the mark counts drops from 0; a failed reading at the stop falls
            // back to the mark's count, so the window shows 0 drops.
            const uint64_t dropsBefore = server.queueAtMark ? server.queueAtMark->drops : 0;
            const uint64_t dropsAfter = server.queueAtStop ? server.queueAtStop->drops : dropsBefore;

            out << "server (pid " << options.serverPid << "):\n"
                << "  CPU time per second             " << Number(cpuPerSecond, 3) << " s/s\n"
                << "  resident memory                 " << Number(server.before.rssKb / 1024.0) << " MB before the bots, "
                << Number(server.atStop.rssKb / 1024.0) << " MB with them (" << Number(rssPerBot)
                << " kB per connected bot), threads " << server.atStop.threads << "\n"
                << "  bytes sent per bot per second   " << Number(bytesPerBot) << " (on the wire, as the bots received them)\n"
                << "  UDP receive queue               max " << server.rxQueueMaxBytes << " bytes, "
                << dropsAfter - dropsBefore << " datagrams dropped in the window\n";
            if (!options.tickFile.empty())
            {
                std::sort(durations.begin(), durations.end());
                // Nearest rank in the sorted durations: e.g. 200 ticks take index 198.
                const double p99 = durations.empty() ? 0 : durations[durations.size() * 99 / 100];
                out << "  ticks                           " << tick.count << " (" << Number(window > 0 ? tick.count / window : 0)
                    << " per second), duration median " << Number(tick.median, 3) << " ms, 99th percentile "
                    << Number(p99, 3) << " ms, max " << Number(tick.max, 3) << " ms\n"
                    << "  sleep value                     min " << Number(sleep.min) << " ms, max " << Number(sleep.max)
                    << " ms, last " << (server.ticks.empty() ? 0 : server.ticks.back().sleepMs) << " ms\n";
                summary.push_back(vesk::tools::FormatFields("ticks",
                    {{"count", static_cast<double>(tick.count)}, {"median_ms", tick.median}, {"p99_ms", p99},
                        {"max_ms", tick.max}, {"sleep_min_ms", sleep.min}, {"sleep_max_ms", sleep.max}}));
            }
            summary.push_back(vesk::tools::FormatFields("server",
                {{"cpu_s_per_s", cpuPerSecond}, {"rss_before_kb", static_cast<double>(server.before.rssKb)},
                    {"rss_kb", static_cast<double>(server.atStop.rssKb)}, {"rss_per_bot_kb", rssPerBot},
                    {"bytes_per_bot_per_s", bytesPerBot},
                    {"rx_queue_max_bytes", static_cast<double>(server.rxQueueMaxBytes)},
                    {"drops", static_cast<double>(dropsAfter - dropsBefore)},
                    {"threads", static_cast<double>(server.atStop.threads)}}));
        }

        std::cout << out.str();
        // --per-bot also prints the raw report lines after the summary.
        if (options.perBot)
        {
            for (const std::string& line : lines)
                std::cout << line << "\n";
        }
        std::cout.flush();
        // The report file gets the raw lines first, then the summary lines (summary, aggregate,
        // ticks, server).
        if (!options.reportFile.empty())
        {
            std::ofstream report(options.reportFile, std::ios::trunc);
            for (const std::string& line : lines)
                report << line << "\n";
            for (const std::string& line : summary)
                report << line << "\n";
        }
        // Exit status 0 only when every bot of the run joined and the window was satisfied.
        return joined.size() == options.bots && satisfied ? 0 : 1;
    }
}

// Parses the options, then runs as a worker when the hidden --worker-first is present and as the
// parent otherwise; any exception, including an option boost cannot parse, prints its message and
// returns 2.
int main(int argc, char** argv)
{
    try
    {
        Options options;
        std::string shape;
        std::string until;
        uint32_t workerFirst = 0;
        po::options_description visible("vesk-loadbot options");
        visible.add_options()
            ("help", "this text")
            ("host", po::value(&options.bot.host)->default_value("127.0.0.1"), "server address")
            ("port", po::value(&options.bot.port)->default_value(7777), "server port")
            ("password", po::value(&options.bot.password)->default_value(""), "server password")
            ("bots", po::value(&options.bots)->default_value(10), "number of bots")
            ("per-process", po::value(&options.perProcess),
                "most bots one process drives; more are spread over worker processes (default 100, with --thin 2500)")
            ("thin", po::bool_switch(&options.bot.thin),
                "thin bots: each speaks the network library's datagram layer itself over one UDP socket, without "
                "a peer and its threads (server on 127.0.0.1 only)")
            ("connect-rate", po::value(&options.connectRate)->default_value(200), "bots that start connecting per second")
            ("join-timeout", po::value(&options.joinTimeout)->default_value(30),
                "seconds a bot may take to join, and the join phase beyond the last start")
            ("duration", po::value(&options.duration)->default_value(30), "seconds of the measuring window")
            ("settle", po::value(&options.settle)->default_value(2),
                "seconds between the last join and the window (not with --until)")
            ("until", po::value(&until)->default_value("window"),
                "end the window early: 'joins' once every bot has seen every other join, 'updates' once it has "
                "also had updates from each; 'window' runs the whole window")
            ("path", po::value(&shape)->default_value("circle"), "'circle' or 'line'")
            ("spread", po::value(&options.bot.path.spread)->default_value(100.0f),
                "radius of the disc the paths' centres are drawn from")
            ("radius", po::value(&options.bot.path.radius)->default_value(20.0f),
                "radius of a circle path, half the length of a line path")
            ("speed", po::value(&options.bot.path.speed)->default_value(5.0f), "units per second along the path")
            ("seed", po::value(&options.bot.path.seed)->default_value(1), "seed of the paths")
            ("name-prefix", po::value(&options.bot.namePrefix)->default_value("bot"), "bot names are this + index")
            ("first-steam-id", po::value(&options.bot.firstSteamId)->default_value(76561198000000000ull),
                "platform id of bot 0; bot i gets this + i")
            ("server-pid", po::value(&options.serverPid)->default_value(0), "measure this server process from /proc")
            ("tick-file", po::value(&options.tickFile), "the server's tick statistics file (VESK_TICK_STATS)")
            ("report", po::value(&options.reportFile), "write every bot's figures and the summary to this file")
            ("per-bot", po::bool_switch(&options.perBot), "print every bot's figures too");
        // Options the parent adds for its workers; --help does not list them.
        po::options_description hidden;
        hidden.add_options()
            ("worker-first", po::value(&workerFirst))
            ("worker-count", po::value(&options.workerCount));
        po::options_description all;
        all.add(visible).add(hidden);
        po::variables_map vm;
        po::store(po::command_line_parser(argc, argv).options(all).run(), vm);
        po::notify(vm);
        if (vm.count("help"))
        {
            std::cout << visible << std::endl;
            return 0;
        }
        if (shape != "circle" && shape != "line")
            throw std::runtime_error("--path must be circle or line");
        options.bot.path.shape = shape == "line" ? PathSettings::Shape::Line : PathSettings::Shape::Circle;
        if (until == "joins")
            options.until = Until::Joins;
        else if (until == "updates")
            options.until = Until::Updates;
        else if (until != "window")
            throw std::runtime_error("--until must be window, joins or updates");
        // The default depends on --thin, so it is set after parsing, and only when the option was
        // not given.
        if (!vm.count("per-process"))
            options.perProcess = options.bot.thin ? DefaultThinPerProcess : DefaultPerProcess;
        // Zero here would divide by zero in Shares, HardDeadline and the join deadline.
        if (options.bots == 0 || options.perProcess == 0 || options.connectRate <= 0)
            throw std::runtime_error("--bots, --per-process and --connect-rate must be above 0");
        // Seconds to milliseconds, truncated: e.g. 2.5 gives 2500 ms.
        options.bot.joinTimeout = std::chrono::milliseconds(static_cast<int64_t>(options.joinTimeout * 1000));
        if (options.bot.thin)
        {
            // A socket per thin bot.
            rlimit files{};
            // Raises the soft descriptor limit to the hard one; workers run this same code, so
            // they raise their own. A failing setrlimit is ignored.
            if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max)
            {
                files.rlim_cur = files.rlim_max;
                setrlimit(RLIMIT_NOFILE, &files);
            }
        }

        if (vm.count("worker-first"))
        {
            options.workerFirst = workerFirst;
            return RunWorker(options);
        }
        // The whole command line, argv[0] included, goes to the workers.
        const std::vector<std::string> args(argv, argv + argc);
        return RunParent(options, args);
    }
    catch (const std::exception& error)
    {
        std::cerr << error.what() << std::endl;
        return 2;
    }
}
