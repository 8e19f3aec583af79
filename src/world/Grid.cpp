/*
 * Sorts streamable objects into square cells by their x and z, so the streamer looks only at
 * nearby cells. Cells are made on first use and kept in a hash map for the grid's lifetime. While
 * the map's cells fit, a flat table mirrors them for lookup by index. Adding and moving only
 * change cell membership. Removing also streams the object out of every viewer, and streams out
 * whatever it had itself streamed in.
 */
#include "world/Grid.h"

#include "core/ConfigManager.h"
#include "core/Logging.h"
#include "core/Server.h"
#include "net/NetworkableObject.h"
#include "world/Player.h"
#include "world/Streamer.h"

namespace vesk
{
    namespace
    {
        // Used when the configuration lacks the key, and by CellSizeFor for a distance of 0.
        constexpr int32_t DefaultStreamDistance = 500;
        // The flat table of cells covers at most this many cells along each
        // axis (2 MiB of slots): the map in cells of 64 units or more.
        constexpr int64_t LargestTableSide = 514;

        // Only the log message varies by type; Remove behaves the same for each.
        const char* RemoveErrorText(entities::ObjectType type)
        {
            switch (type)
            {
            case entities::ObjectType::Player:
                return "Removing player from grid that doesn't belong to a cell";
            case entities::ObjectType::Vehicle:
                return "Removing vehicle from grid that doesn't belong to a cell";
            case entities::ObjectType::Checkpoint:
                return "Removing checkpoint from grid that doesn't belong to a cell";
            case entities::ObjectType::StaticObject:
                return "Removing static object from grid that doesn't belong to a cell";
            default:
                return "Removing object from grid that doesn't belong to a cell";
            }
        }
    }

    // Reads the distance as a 32-bit integer, with 500 both for a missing key and for an
    // unreadable value, then delegates.
    Grid::Grid(Streamer& owner)
        : Grid(&owner, owner.GetServer()->GetConfigManager()->GetValue<int32_t>(
                           "Streamer", "StreamDistance", DefaultStreamDistance, DefaultStreamDistance))
    {
    }

    Grid::Grid(Streamer* owner, int64_t streamDistance)
        : m_owner(owner), m_cellSize(CellSizeFor(streamDistance)), m_inverseCellSize(1.0f / m_cellSize)
    {
        // A distance of 500 gives cells of 512: 32768 / 512 = 64, plus 2 gives a 66 by 66 table. A
        // distance of 50 gives 64: 512 + 2 = 514, which just fits. A distance of 32 gives 1026, so
        // there is no table.
        const int64_t side = static_cast<int64_t>(2.0f * Origin / m_cellSize) + 2;
        // Past the limit the table stays empty and m_tableSide stays 0, so TableIndex returns -1
        // for every id and all look-ups use the hash map.
        if (side <= LargestTableSide)
        {
            m_tableSide = side;
            // Every slot starts null; GetOrCreateCell fills a slot when its cell is first made.
            m_table.assign(static_cast<std::size_t>(side * side), nullptr);
        }
    }

    float Grid::CellSizeFor(int64_t streamDistance)
    {
        // A magnitude above 2^30 gives 2^31 directly. Below that, the loop's result never exceeds
        // 2^30.
        constexpr int64_t Largest = int64_t(1) << 30;
        if (streamDistance > Largest || streamDistance < -Largest)
            return static_cast<float>(Largest * 2);
        int64_t distance = streamDistance < 0 ? -streamDistance : streamDistance;
        if (distance == 0)
            distance = DefaultStreamDistance;
        int64_t size = 1;
        // Doubling from 1: 500 ends at 512, 512 stays 512, and 513 gives 1024.
        while (size < distance)
            size <<= 1;
        return static_cast<float>(size);
    }

    std::shared_ptr<Cell> Grid::FindCell(const CellID& id) const
    {
        const std::shared_ptr<Cell>* cell = FindInMap(id);
        return cell ? *cell : nullptr;
    }

    // Returns the address of the map's element, which stays valid through rehashing because
    // unordered_map never moves its elements.
    const std::shared_ptr<Cell>* Grid::FindInMap(const CellID& id) const
    {
        auto found = m_cells.find(id);
        return found == m_cells.end() ? nullptr : &found->second;
    }

    std::shared_ptr<Cell> Grid::GetOrCreateCell(const CellID& id)
    {
        // operator[] inserts an empty slot for a new id, which the null check then fills; an
        // existing cell is returned unchanged.
        auto& slot = m_cells[id];
        if (!slot)
        {
            slot = std::make_shared<Cell>(id);
            const int64_t index = TableIndex(id);
            // A cell outside the table lives in the map only.
            if (index >= 0)
                m_table[static_cast<std::size_t>(index)] = slot.get();
        }
        return slot;
    }

    void Grid::AddPlayer(const std::shared_ptr<entities::Player>& player)
    {
        Add(player, player->GetGridPosition());
    }

    void Grid::RemovePlayer(const std::shared_ptr<entities::Player>& player)
    {
        Remove(player, player->GetGridPosition());
    }

    // Updating a player is a move, so it changes cells without streaming anything.
    void Grid::UpdatePlayer(const std::shared_ptr<entities::Player>& player)
    {
        Move(player, player->GetGridPosition());
    }

    void Grid::Add(const std::shared_ptr<entities::StreamableObject>& object, const Vector3& position)
    {
        auto cell = GetOrCreateCell(GetCellId(position.x(), position.z()));
        // The recorded cell is what Move compares against later.
        object->SetCell(cell);
        cell->GetObjects().insert(object);
    }

    void Grid::Remove(const std::shared_ptr<entities::StreamableObject>& object, const Vector3& position)
    {
        // The cell of the current position, not the recorded one: a checkpoint
        // never moves between cells, so the two can differ.
        auto cell = FindCell(GetCellId(position.x(), position.z()));
        // No cell at that position means nothing was ever added there. The error is logged and
        // nothing streams out.
        if (!cell)
        {
            VLOG(error) << RemoveErrorText(object->GetObjectType());
            return;
        }
        cell->GetObjects().erase(object);
        // Runs whenever the cell exists, even if the object was not in its set, since the erase
        // above is then a no-op.
        StreamOutFromAllPlayers(object);
    }

    void Grid::Move(const std::shared_ptr<entities::StreamableObject>& object, const Vector3& position)
    {
        // May create the destination cell. Only x and z count, so a change in height alone never
        // changes cells.
        auto cell = GetOrCreateCell(GetCellId(position.x(), position.z()));
        auto recorded = object->GetCell().lock();
        // In the same cell no set changes, and only the recorded reference is written again.
        if (recorded != cell)
        {
            // An object with no recorded cell, such as one never added, is just inserted.
            if (recorded)
                recorded->GetObjects().erase(object);
            cell->GetObjects().insert(object);
        }
        object->SetCell(cell);
    }

    void Grid::StreamOutFromAllPlayers(const std::shared_ptr<entities::StreamableObject>& object)
    {
        // Copies: streaming out shrinks the sets being walked.
        const entities::ObjectRefSet viewers = object->GetStreamedTo();
        for (const auto& entry : viewers)
        {
            if (auto viewer = entry.lock())
                entities::StreamableObject::StreamOutFrom(viewer, object);
        }

        const entities::ObjectRefSet streamed = object->GetStreamed();
        for (const auto& weakStreamed : streamed)
        {
            // Here the roles swap: the object is the viewer, and each object it had streamed is
            // streamed out of it.
            if (auto other = weakStreamed.lock())
                entities::StreamableObject::StreamOutFrom(object, other);
        }
    }

    void Grid::SendRpcToStreamedPlayers(const entities::StreamableObject& entity, shared::NetworkableObject& sender,
                                        uint32_t rpcId, RakNet::BitStream& arguments)
    {
        auto world = entity.GetWorld().lock();
        // An entity without a live world reaches nobody.
        if (!world)
            return;
        for (const auto& entry : entity.GetStreamedTo())
        {
            auto viewer = entry.lock();
            // Skips dead viewers, non-players and players in another world. Worlds are compared as
            // locked pointers, so only the same world object matches.
            if (!viewer || viewer->GetObjectType() != entities::ObjectType::Player || viewer->GetWorld().lock() != world)
                continue;
            // The static cast relies on the Player type check just above.
            sender.SendRpcStream(rpcId, arguments, std::static_pointer_cast<entities::Player>(viewer)->GetGuid());
        }
    }
}
