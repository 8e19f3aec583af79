/*
 * Collects the sync data of players with pending changes into one byte buffer, then copies into
 * each receiver's update message the data of the players it has streamed in. Add appends one
 * record and its bytes per player. The first Write after new records builds an open-addressing
 * table that maps each player's StreamableObject address to its record. Each Write looks up the
 * receiver's streamed entries in that table and marks the records it copies. Finish then clears
 * the pending sync of every player written at least once and empties the pass; Abandon empties it
 * without clearing anything.
 */
#include "world/UpdatePass.h"

#include "net/MessageIds.h"
#include "world/Player.h"
#include "world/StreamableObject.h"
#include "world/World.h"

#include "BitStream.h"

#include <cstring>
#include <stdexcept>

namespace vesk::entities
{
    namespace
    {
        // Drops the low four address bits, multiplies, and keeps the bits above the twentieth,
        // masked to the table size, which must be a power of two.
        std::size_t SlotOf(const void* object, std::size_t mask)
        {
            // Objects lie at least 16 bytes apart; the multiplier spreads the
            // rest of the address over the table.
            const auto address = reinterpret_cast<std::uintptr_t>(object) >> 4;
            return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> 20) & mask;
        }
    }

    void UpdatePass::Add(Player& player)
    {
        // A player with nothing pending gets no record, so no receiver can include it.
        if (!player.SerializePendingSync())
            return;
        const std::vector<uint8_t>& sync = player.m_syncCache;
        const std::shared_ptr<World> world = player.GetWorld().lock();
        // The world is kept only as an address for comparison; offset and size locate this
        // player's bytes inside m_bytes.
        m_records.push_back(Record{&player, player.weak_from_this(), world.get(), m_bytes.size(), sync.size(), false});
        m_bytes.insert(m_bytes.end(), sync.begin(), sync.end());
    }

    void UpdatePass::Index(const void* object, uint32_t record)
    {
        // A slot stores one above the record's index, so zero marks an empty slot; the table is at
        // least twice the record count, so the probe always reaches a free slot.
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t slot = SlotOf(object, mask);; slot = (slot + 1) & mask)
        {
            if (m_slots[slot].second == 0)
            {
                m_slots[slot] = {object, record + 1};
                return;
            }
        }
    }

    const UpdatePass::Record* UpdatePass::Find(const void* object) const
    {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t slot = SlotOf(object, mask);; slot = (slot + 1) & mask)
        {
            const auto& [key, record] = m_slots[slot];
            // An empty slot ends the probe chain: the object was never indexed.
            if (record == 0)
                return nullptr;
            if (key == object)
                return &m_records[record - 1];
        }
    }

    uint16_t UpdatePass::Write(Player& receiver, RakNet::BitStream& update)
    {
        const std::shared_ptr<World> world = receiver.GetWorld().lock();
        if (!world)
            throw std::runtime_error("Tried to build update for player with no world!");

        // Indexed at the first receiver after the players came in.
        if (m_indexed != m_records.size())
        {
            // For example, 20 records grow the size from 16 to 32 to 64, the first power of two
            // not below 40.
            std::size_t size = 16;
            while (size < 2 * m_records.size())
                size *= 2;
            m_slots.assign(size, {nullptr, 0});
            for (std::size_t i = 0; i < m_records.size(); ++i)
                Index(static_cast<StreamableObject*>(m_records[i].player), static_cast<uint32_t>(i));
            m_indexed = m_records.size();
        }

        // The entries are chosen before anything is written: the count goes
        // straight into the header, and the message grows once.
        m_included.clear();
        std::size_t bytes = 0;
        for (const auto& entry : receiver.GetStreamed())
        {
            // With no records the table may have no slots, and the mask would wrap around.
            if (m_records.empty() || !entry.object)
                continue;
            const Record* record = Find(entry.object);
            if (!record || record->world != world.get())
                continue;
            // The same owner: the entry is this live player, whatever became
            // of the object it was made for. Compares the owners' addresses
            // only, without reading them.
            if (entry.ref.owner_before(record->self) || record->self.owner_before(entry.ref))
                continue;
            // The record's index comes from its place in the array.
            m_included.push_back(static_cast<uint32_t>(record - m_records.data()));
            bytes += record->size;
        }

        const auto count = static_cast<uint16_t>(m_included.size());
        update.Write(packets::PlayerUpdateId);
        update.Write(count);
        if (m_included.empty())
            return 0;

        update.AddBitsAndReallocate(static_cast<RakNet::BitSize_t>(BYTES_TO_BITS(bytes)));
        // Room was made above: on a byte boundary the bytes go straight in.
        const bool aligned = update.GetWriteOffset() % 8 == 0;
        // Points at the first free byte after the header, inside the room just added.
        unsigned char* next = update.GetData() + BITS_TO_BYTES(update.GetWriteOffset());
        for (uint32_t index : m_included)
        {
            Record& record = m_records[index];
            const uint8_t* sync = m_bytes.data() + record.offset;
            if (aligned)
            {
                std::memcpy(next, sync, record.size);
                next += record.size;
            }
            else
            {
                update.Write(reinterpret_cast<const char*>(sync), static_cast<unsigned int>(record.size));
            }
            // Marked so that Finish clears this player's pending sync and Written lists it.
            record.written = true;
        }
        if (aligned)
            update.SetWriteOffset(static_cast<RakNet::BitSize_t>(BYTES_TO_BITS(next - update.GetData())));
        return count;
    }

    std::vector<Player*> UpdatePass::Written() const
    {
        std::vector<Player*> written;
        for (const Record& record : m_records)
        {
            if (record.written)
                written.push_back(record.player);
        }
        return written;
    }

    void UpdatePass::Finish()
    {
        for (const Record& record : m_records)
        {
            // A player that no receiver included keeps its pending sync for a later pass.
            if (record.written)
                record.player->ClearPendingSync();
        }
        Abandon();
    }

    void UpdatePass::Abandon()
    {
        m_records.clear();
        m_bytes.clear();
        m_slots.clear();
        m_included.clear();
        m_indexed = 0;
    }
}
