// The streaming pass over players and as many vehicles, half the players
// seated in one: every pair of player and vehicle in range is measured, and a
// seated player from its vehicle.
#include "PageFaults.h"
#include "Placement.h"

#include "net/packets/SyncPackets.h"
#include "world/Grid.h"
#include "world/Player.h"
#include "world/PlayerServices.h"
#include "world/Streamer.h"
#include "world/Vehicle.h"
#include "world/VehicleManager.h"
#include "world/World.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

namespace
{
    using vesk::Vector3;
    using vesk::entities::Player;

    // Nothing but the streamer's grid: no network, configuration or scripts.
    class GridOnly : public vesk::PlayerServices
    {
    public:
        // Only the grid and, when spawns are wanted, the net game are real; every other service
        // returns null or does nothing.
        vesk::Server* GetServer() override { return nullptr; }
        vesk::ConfigManager* GetConfig() override { return nullptr; }
        vesk::ScriptManager* GetScripts() override { return nullptr; }
        std::shared_ptr<vesk::World> GetDefaultWorld() override { return nullptr; }
        vesk::Grid* GetGrid() override { return grid; }
        vesk::shared::NetworkableObject* GetNetGame() override { return netGame; }
        uint32_t GetSyncUpdate() override { return 180; }
        void EndAuthSession(const vesk::SteamID&) override {}

        vesk::Grid* grid = nullptr;
        // When set, spawns are written and framed, going nowhere.
        vesk::shared::NetworkableObject* netGame = nullptr;
    };

    struct Traffic
    {
        // Builds count vehicles and count players, one of each per loop step, with each
        // even-numbered player seated in the vehicle made in the same step, so a count of 5000
        // gives 2500 seated players.
        Traffic(bool clustered, int count, bool spawns = false) : clustered(clustered)
        {
            // Runs in the body, after every member is constructed, so the grid pointer is set
            // before the first vehicle is created through the manager that holds these services.
            services->grid = streamer.GetGrid().get();
            // Without spawns the service's net game stays null, so no spawns are written.
            if (spawns)
                services->netGame = &netGame;
            for (int i = 0; i < count; ++i)
            {
                vesk::packets::VehicleCreateInfo info;
                info.modelId = 1;
                info.position = RandomPosition();
                info.angle = Eigen::Quaternionf::Identity();
                auto vehicle = vehicles.Create(info);
                vehicle->SetWorld(world);
                // The same distance the streamer is built with.
                vehicle->SetStreamDistance(500.0f);

                auto player = std::make_shared<Player>(nullptr, RakNet::RakNetGUID(uint64_t(i) + 1));
                player->StorePosition(RandomPosition());
                player->SetWorld(world);
                if (i % 2 == 0)
                {
                    // Seated: measured from the vehicle from now on.
                    vesk::packets::PassengerSyncBody seat;
                    seat.vehicleId = vehicle->GetId();
                    seat.seat = 1;
                    seat.transform.position = vehicle->GetPosition();
                    player->ApplyPassengerSync(seat);
                }
                streamer.GetGrid()->AddPlayer(player);
                players.push_back(player);
            }
        }

        Vector3 RandomPosition() { return vesk::bench::RandomPlace(random, clustered); }

        void StreamingPass()
        {
            for (const auto& player : players)
                streamer.UpdatePlayer(player);
        }

        std::size_t Streamed() const
        {
            std::size_t streamed = 0;
            for (const auto& player : players)
                streamed += player->GetStreamed().size();
            return streamed;
        }

        bool clustered;
        vesk::shared::NetworkableObject netGame;
        // A fixed seed, so every Traffic built with the same arguments places everything the same
        // way, and each rebuilt first-pass iteration starts from the same layout.
        std::mt19937 random{4242};
        std::shared_ptr<vesk::World> world = std::make_shared<vesk::World>(nullptr, nullptr);
        std::shared_ptr<GridOnly> services = std::make_shared<GridOnly>();
        // Declared after services and before streamer: members are built in declaration order, and
        // each of these takes the one before it, so reordering them would hand over a pointer to
        // an object not yet built.
        vesk::VehicleManager vehicles{services};
        vesk::Streamer streamer{nullptr, 500, &vehicles};
        std::vector<std::shared_ptr<Player>> players;
    };

    // Once everyone has what it should.
    void BM_VehicleStreamingPassSteady(benchmark::State& state)
    {
        Traffic traffic(state.range(0) != 0, static_cast<int>(state.range(1)));
        // An untimed first pass streams everything in, so the loop times only passes with nothing
        // left to change.
        traffic.StreamingPass();
        for (auto _ : state)
            traffic.StreamingPass();
        state.counters["streamed"] = static_cast<double>(traffic.Streamed());
    }

    // The first pass, where every pair in range streams in; with spawns,
    // each vehicle's spawn is written and framed for each player, as a server
    // does before it hands them to the network library.
    void VehicleStreamingPassFirst(benchmark::State& state, bool spawns)
    {
        std::unique_ptr<Traffic> traffic;
        long faults = 0;
        for (auto _ : state)
        {
            state.PauseTiming();
            // The previous Traffic is dropped before the next is built, so two never hold memory
            // at once, and its teardown falls in the paused time.
            traffic.reset();
            traffic = std::make_unique<Traffic>(state.range(0) != 0, static_cast<int>(state.range(1)), spawns);
            // Page faults are read around the timed pass alone, so those caused by building the
            // Traffic are left out.
            const long before = vesk::bench::MinorPageFaults();
            state.ResumeTiming();
            traffic->StreamingPass();
            state.PauseTiming();
            faults += vesk::bench::MinorPageFaults() - before;
            state.ResumeTiming();
        }
        // Taken from the last iteration's Traffic, which the loop leaves alive.
        state.counters["streamed"] = static_cast<double>(traffic->Streamed());
        // kAvgIterations divides the summed faults by the iteration count, giving faults per pass.
        state.counters["faults"] = benchmark::Counter(static_cast<double>(faults), benchmark::Counter::kAvgIterations);
    }

    void BM_VehicleStreamingPassFirst(benchmark::State& state)
    {
        VehicleStreamingPassFirst(state, false);
    }

    void BM_VehicleStreamingPassFirstSpawns(benchmark::State& state)
    {
        VehicleStreamingPassFirst(state, true);
    }

    void Traffics(benchmark::internal::Benchmark* benchmark)
    {
        benchmark->ArgNames({"clustered", "players_and_vehicles"});
        // Spread over the map with 5000 players and 5000 vehicles, then clustered with 1000 of
        // each.
        benchmark->Args({0, 5000});
        benchmark->Args({1, 1000});
        benchmark->Unit(benchmark::kMillisecond);
    }
}

BENCHMARK(BM_VehicleStreamingPassSteady)->Apply(Traffics);
BENCHMARK(BM_VehicleStreamingPassFirst)->Apply(Traffics);
BENCHMARK(BM_VehicleStreamingPassFirstSpawns)->Apply(Traffics);
