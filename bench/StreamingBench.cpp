// The streaming pass and the update pass over players made in-process: no
// network peer, so the update pass builds its messages without sending them.
#include "PageFaults.h"
#include "Placement.h"

#include "net/packets/SyncPackets.h"
#include "world/Grid.h"
#include "world/Player.h"
#include "world/Streamer.h"
#include "world/UpdatePass.h"
#include "world/World.h"

#include "BitStream.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace
{
    using vesk::Streamer;
    using vesk::Vector3;
    using vesk::World;
    using vesk::entities::Player;

    enum class Layout
    {
        // Uniformly over the whole map.
        Spread,
        // Uniformly over a disc of 300 units around one point.
        Clustered,
    };

    // A world of players placed in a streamer's grid, in id order.
    struct Crowd
    {
        Crowd(Layout layout, int count) : layout(layout)
        {
            players.reserve(count);
            for (int i = 0; i < count; ++i)
            {
                auto player = std::make_shared<Player>(nullptr, RakNet::RakNetGUID(uint64_t(i) + 1));
                player->StorePosition(RandomPosition());
                player->SetWorld(world);
                streamer.GetGrid()->AddPlayer(player);
                players.push_back(player);
            }
            std::sort(players.begin(), players.end(), [](const auto& a, const auto& b) { return a->GetId() < b->GetId(); });
        }

        Vector3 RandomPosition() { return vesk::bench::RandomPlace(random, layout == Layout::Clustered); }

        // Everyone takes a step of up to 10 units, about what a runner covers
        // between two passes, and the grid follows.
        void Walk()
        {
            std::uniform_real_distribution<float> step(-5.0f, 5.0f);
            for (const auto& player : players)
            {
                player->StorePosition(player->GetPosition() + Vector3(step(random), 0.0f, step(random)));
                streamer.GetGrid()->UpdatePlayer(player);
            }
        }

        void StreamingPass()
        {
            for (const auto& player : players)
                streamer.UpdatePlayer(player);
        }

        // Every player has sent an on-foot sync since the last pass.
        void SyncAll()
        {
            vesk::packets::OnFootSyncBody body;
            body.health = 100.0f;
            body.transform.rotation = Eigen::Quaternionf::Identity();
            body.transform.linearVelocity = Vector3(1.0f, 0.0f, 2.0f);
            for (const auto& player : players)
            {
                body.transform.position = player->GetPosition();
                player->ApplyOnFootSync(body);
            }
        }

        // The update pass as the player manager runs it, less the sending.
        std::size_t UpdatePass()
        {
            std::size_t bytes = 0;
            for (const auto& player : players)
                pass.Add(*player);
            for (const auto& player : players)
            {
                update.Reset();
                pass.Write(*player, update);
                bytes += update.GetNumberOfBytesUsed();
            }
            pass.Finish();
            return bytes;
        }

        Layout layout;
        RakNet::BitStream update;
        std::mt19937 random{12345};
        std::shared_ptr<World> world = std::make_shared<World>(nullptr, nullptr);
        Streamer streamer{nullptr, 500};
        std::vector<std::shared_ptr<Player>> players;
        vesk::entities::UpdatePass pass;
    };

    std::size_t StreamedCount(const Crowd& crowd)
    {
        std::size_t streamed = 0;
        for (const auto& player : crowd.players)
            streamed += player->GetStreamed().size();
        return streamed;
    }

    // A pass once everyone stands still and has what it should.
    void BM_StreamingPassSteady(benchmark::State& state)
    {
        Crowd crowd(static_cast<Layout>(state.range(0)), static_cast<int>(state.range(1)));
        crowd.StreamingPass();
        for (auto _ : state)
            crowd.StreamingPass();
        state.counters["streamed"] = static_cast<double>(StreamedCount(crowd));
    }

    // One pass per iteration over a fresh crowd, once prepare has set it up.
    template <class Prepare>
    void PassOverFreshCrowd(benchmark::State& state, Prepare prepare)
    {
        std::unique_ptr<Crowd> crowd;
        long faults = 0;
        for (auto _ : state)
        {
            state.PauseTiming();
            crowd.reset();
            crowd = std::make_unique<Crowd>(static_cast<Layout>(state.range(0)), static_cast<int>(state.range(1)));
            prepare(*crowd);
            const long before = vesk::bench::MinorPageFaults();
            state.ResumeTiming();
            crowd->StreamingPass();
            state.PauseTiming();
            faults += vesk::bench::MinorPageFaults() - before;
            state.ResumeTiming();
        }
        state.counters["streamed"] = static_cast<double>(StreamedCount(*crowd));
        state.counters["faults"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
    }

    // The first pass over a crowd that nobody sees yet: every pair in range
    // streams in at once, as when a server full of players starts streaming.
    void BM_StreamingPassFirst(benchmark::State& state)
    {
        PassOverFreshCrowd(state, [](Crowd&) {});
    }

    // A pass after half the crowd, hidden (disabled) until now, shows
    // itself: each player takes hundreds of stream-ins among the entries it
    // has.
    void BM_StreamingPassJoining(benchmark::State& state)
    {
        PassOverFreshCrowd(state, [](Crowd& crowd) {
            for (std::size_t i = 0; i < crowd.players.size(); i += 2)
                crowd.players[i]->SetEnabled(false);
            crowd.StreamingPass();
            for (std::size_t i = 0; i < crowd.players.size(); i += 2)
                crowd.players[i]->SetEnabled(true);
        });
    }

    // A pass after half the crowd, seen by everyone until now, hides itself
    // (disabled): each player takes hundreds of stream-outs.
    void BM_StreamingPassLeaving(benchmark::State& state)
    {
        PassOverFreshCrowd(state, [](Crowd& crowd) {
            crowd.StreamingPass();
            for (std::size_t i = 0; i < crowd.players.size(); i += 2)
                crowd.players[i]->SetEnabled(false);
        });
    }

    // A pass after everyone has walked a step: some stream in and out.
    void BM_StreamingPassWalking(benchmark::State& state)
    {
        Crowd crowd(static_cast<Layout>(state.range(0)), static_cast<int>(state.range(1)));
        crowd.StreamingPass();
        for (auto _ : state)
        {
            state.PauseTiming();
            crowd.Walk();
            state.ResumeTiming();
            crowd.StreamingPass();
        }
        state.counters["streamed"] = static_cast<double>(StreamedCount(crowd));
    }

    // The update pass with every player's sync pending.
    void BM_UpdatePassBuild(benchmark::State& state)
    {
        Crowd crowd(static_cast<Layout>(state.range(0)), static_cast<int>(state.range(1)));
        crowd.StreamingPass();
        // The first living sync spawns a player; the pass only sees later ones.
        crowd.SyncAll();
        std::size_t bytes = 0;
        for (auto _ : state)
        {
            state.PauseTiming();
            crowd.SyncAll();
            state.ResumeTiming();
            bytes = crowd.UpdatePass();
        }
        state.counters["bytes"] = static_cast<double>(bytes);
    }

    void Crowds(benchmark::internal::Benchmark* benchmark)
    {
        benchmark->ArgNames({"clustered", "players"});
        benchmark->Args({static_cast<int64_t>(Layout::Spread), 5000});
        benchmark->Args({static_cast<int64_t>(Layout::Clustered), 1000});
        benchmark->Unit(benchmark::kMillisecond);
    }
}

BENCHMARK(BM_StreamingPassSteady)->Apply(Crowds);
BENCHMARK(BM_StreamingPassWalking)->Apply(Crowds);
BENCHMARK(BM_UpdatePassBuild)->Apply(Crowds);
// Last: the crowds they make and drop change the heap the others would meet.
BENCHMARK(BM_StreamingPassFirst)->Apply(Crowds);
BENCHMARK(BM_StreamingPassJoining)->Apply(Crowds);
BENCHMARK(BM_StreamingPassLeaving)->Apply(Crowds);

BENCHMARK_MAIN();
