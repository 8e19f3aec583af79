#pragma once

#include "world/CellID.h"
#include "world/StreamableObject.h"
#include "shared/Vector.h"

#include <cstdint>
#include <unordered_map>
#include <memory>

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
        entities::WeakObjectSet& GetObjects() { return m_objects; }
        const entities::WeakObjectSet& GetObjects() const { return m_objects; }

    private:
        CellID m_id;
        entities::WeakObjectSet m_objects;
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
        CellID GetCellId(float x, float z) const;
        std::shared_ptr<Cell> FindCell(const CellID& id) const;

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
        std::shared_ptr<Cell> GetOrCreateCell(const CellID& id);

        Streamer* m_owner;
        struct CellIdHash
        {
            std::size_t operator()(const CellID& id) const
            {
                return std::hash<uint64_t>()(uint64_t(uint32_t(id.x)) << 32 | uint32_t(id.y));
            }
        };

        // Hashed: every streaming pass looks up nine cells per player, and
        // nothing walks the cells in order.
        std::unordered_map<CellID, std::shared_ptr<Cell>, CellIdHash> m_cells;
        float m_cellSize;
    };
}
