#pragma once

#include "shared/Vector.h"
#include "world/ObjectRefSet.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace vesk
{
    class Cell;
    class Grid;
    class PlayerManager;
    class Server;
    class VehicleManager;

    namespace entities
    {
        class Player;
        class StreamableObject;
    }

    // Decides which entities each player receives; owns the grid that all
    // worlds share. A pass looks at the nine cells around each player and
    // streams in what has come within range and out what has left it.
    class Streamer
    {
    public:
        // 500 ms in 100-ns ticks.
        static constexpr int64_t PassInterval = 500 * 10000;

        // Reads Streamer.StreamDistance; passes walk the server's player pool.
        explicit Streamer(Server* server);
        // Without a server: a grid for the given distance, and passes over the
        // given pool (none: passes walk nobody).
        Streamer(PlayerManager* players, int64_t streamDistance, VehicleManager* vehicles = nullptr);
        ~Streamer();

        Streamer(const Streamer&) = delete;
        Streamer& operator=(const Streamer&) = delete;

        Server* GetServer() const { return m_server; }
        std::shared_ptr<Grid> GetGrid() const { return m_grid; }

        // Runs a pass when 500 ms have passed since the end of the last one.
        void Update();
        // The same at a given clock reading (100-ns ticks, as Timer::Now), which
        // also stamps the end of a pass that runs; whether one ran.
        bool Update(int64_t now);
        int64_t GetLastPass() const { return m_lastPass; }

        // One player's part of a pass: its stream-ins, then its stream-outs.
        void UpdatePlayer(const std::shared_ptr<entities::Player>& player);

        // Appends the cells of the 3 x 3 block around the player's grid
        // position that exist; they live as long as the grid.
        void GetNearbyCells(const entities::Player& player, std::vector<Cell*>& cells) const;

        // Where the object is measured from (x and z count) and how far it is
        // seen, squared: a player in a vehicle takes the vehicle's.
        Vector3 GetStreamPosition(const entities::StreamableObject& object) const;
        float GetStreamDistanceSquared(const entities::StreamableObject& object) const;

    private:
        // The vehicle a player sits in, when it exists.
        const entities::StreamableObject* VehicleOf(const entities::Player& player) const;

        Server* m_server;
        PlayerManager* m_players;
        VehicleManager* m_vehicles;
        std::shared_ptr<Grid> m_grid;
        // The 3 x 3 block around a point, row by row, in world units.
        std::array<std::pair<float, float>, 9> m_neighbourOffsets;
        int64_t m_lastPass;
        // Reused by every player's part of a pass: the cells around it and
        // the entries of the objects it decides to stream in and out.
        std::vector<Cell*> m_nearby;
        std::vector<const entities::ObjectRefSet::Entry*> m_streamIn;
        std::vector<const entities::ObjectRefSet::Entry*> m_streamOut;
        // Where each run of entries decided from one set ends.
        std::vector<std::size_t> m_streamInRuns;
        std::vector<std::size_t> m_streamOutRuns;
    };
}
