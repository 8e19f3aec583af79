#pragma once

#include "world/CellID.h"
#include "world/StreamableObject.h"
#include "shared/Vector.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <memory>
#include <vector>

namespace RakNet
{
    class BitStream;
}

namespace vesk
{
    class Streamer;

    namespace shared
    {
        class NetworkableObject;
    }

    namespace entities
    {
        class Player;
    }

    // One square of the grid and the objects in it. Cells are made on demand
    // and live as long as the grid.
    class Cell
    {
    public:
        explicit Cell(const CellID& id) : m_id(id) {}

        CellID GetId() const { return m_id; }
        entities::ObjectRefSet& GetObjects() { return m_objects; }
        const entities::ObjectRefSet& GetObjects() const { return m_objects; }

    private:
        CellID m_id;
        entities::ObjectRefSet m_objects;
    };

    // Divides the horizontal plane of all worlds into square cells so that the
    // streamer only looks at the objects near a player. Only x and z of a
    // position count; the world an object is in plays no part.
    class Grid
    {
    public:
        // Reads Streamer.StreamDistance from the owner's configuration.
        explicit Grid(Streamer& owner);
        Grid(Streamer* owner, int64_t streamDistance);

        // The smallest power of two at least the stream distance, at most
        // 2^31. A distance of 0 or less has no meaningful cell: its magnitude
        // is used, and 0 counts as the default distance of 500.
        static float CellSizeFor(int64_t streamDistance);

        float GetCellSize() const { return m_cellSize; }
        CellID GetCellId(float x, float z) const
        {
            // Kept in single precision throughout: the client computes the
            // same. The cell size is a power of two, so multiplying by its
            // reciprocal gives the quotient exactly.
            return {ToCellIndex(std::floor((x + Origin) * m_inverseCellSize)),
                ToCellIndex(std::floor((z + Origin) * m_inverseCellSize))};
        }
        std::shared_ptr<Cell> FindCell(const CellID& id) const;
        // The same without taking a reference, for the streaming pass, which
        // looks up nine cells per player; cells live as long as the grid.
        Cell* FindCellAddress(const CellID& id) const
        {
            const int64_t index = TableIndex(id);
            if (index >= 0)
                return m_table[static_cast<std::size_t>(index)];
            const std::shared_ptr<Cell>* cell = FindInMap(id);
            return cell ? cell->get() : nullptr;
        }

        void AddPlayer(const std::shared_ptr<entities::Player>& player);
        void RemovePlayer(const std::shared_ptr<entities::Player>& player);
        void UpdatePlayer(const std::shared_ptr<entities::Player>& player);

        // The typed operations above pass their entity's grid position here.
        // Adding and moving have no streaming effect of their own; removing
        // streams the object out of everyone at once.
        void Add(const std::shared_ptr<entities::StreamableObject>& object, const Vector3& position);
        void Remove(const std::shared_ptr<entities::StreamableObject>& object, const Vector3& position);
        void Move(const std::shared_ptr<entities::StreamableObject>& object, const Vector3& position);

        // Streams the object out of every player that has it and, for a
        // player, every object out of the player.
        void StreamOutFromAllPlayers(const std::shared_ptr<entities::StreamableObject>& object);

        // Sends one RPC from the entity to each player it is streamed to that
        // is in the entity's world.
        template <class Entity>
        void SendRpcToStreamedPlayers(Entity& entity, uint32_t rpcId, RakNet::BitStream& arguments)
        {
            SendRpcToStreamedPlayers(entity, entity, rpcId, arguments);
        }
        void SendRpcToStreamedPlayers(const entities::StreamableObject& entity, shared::NetworkableObject& sender,
                                      uint32_t rpcId, RakNet::BitStream& arguments);

    private:
        // Where the map's corner lies on both axes.
        static constexpr float Origin = 16384.0f;
        // Cell ids of the map run from 0 to its width over the cell size; the
        // table adds one cell on each side.
        static constexpr int64_t TableOrigin = -1;

        // Positions come from clients: a NaN or a coordinate far outside the
        // map must still give a cell, never an undefined conversion.
        static int32_t ToCellIndex(float value)
        {
            if (std::isnan(value))
                return std::numeric_limits<int32_t>::min();
            if (value <= static_cast<float>(std::numeric_limits<int32_t>::min()))
                return std::numeric_limits<int32_t>::min();
            if (value >= static_cast<float>(std::numeric_limits<int32_t>::max()))
                return std::numeric_limits<int32_t>::max();
            return static_cast<int32_t>(value);
        }

        std::shared_ptr<Cell> GetOrCreateCell(const CellID& id);
        // The cell's slot in the table, or -1 when the table does not cover it.
        int64_t TableIndex(const CellID& id) const
        {
            const int64_t column = int64_t(id.x) - TableOrigin;
            const int64_t row = int64_t(id.y) - TableOrigin;
            if (column < 0 || column >= m_tableSide || row < 0 || row >= m_tableSide)
                return -1;
            return column * m_tableSide + row;
        }
        const std::shared_ptr<Cell>* FindInMap(const CellID& id) const;

        Streamer* m_owner;
        struct CellIdHash
        {
            std::size_t operator()(const CellID& id) const
            {
                return std::hash<uint64_t>()(uint64_t(uint32_t(id.x)) << 32 | uint32_t(id.y));
            }
        };

        // Every cell, hashed: nothing walks the cells in order.
        std::unordered_map<CellID, std::shared_ptr<Cell>, CellIdHash> m_cells;
        // The cells of the map and one cell around it, also in a flat table
        // (column by column) when it stays small: a streaming pass looks up
        // nine cells for each player, and a hash look-up over thousands of
        // cells misses the cache each time. Cells beyond it (positions far
        // off the map) are found in the hash map only.
        std::vector<Cell*> m_table;
        int64_t m_tableSide = 0;
        float m_cellSize;
        float m_inverseCellSize;
    };
}
