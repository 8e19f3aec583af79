/*
 * Counts what a game client receives by message kind, and takes player update messages apart into
 * their entries. ReadUpdate walks an update one entry at a time and reads each entry with the sync
 * packet type that its first byte names. ReceiveTally::Add puts every message in the total and in
 * exactly one kind counter, and collects the ids that each kind mentions.
 */
#include "lib/ReceiveTally.h"

#include "lib/JoinClient.h"
#include "lib/RpcClient.h"

#include "net/MessageIds.h"
#include "net/RpcIds.h"
#include "net/packets/SyncPackets.h"

namespace vesk::tools
{
    namespace
    {
        // Reads one entry at the stream's position; false when it is cut
        // short.
        template <class Packet>
        bool ReadEntry(RakNet::BitStream& stream, UpdateEntry& entry)
        {
            // Set before reading so that the packet expects the player id each update entry
            // carries.
            Packet packet;
            packet.hasPlayerId = true;
            if (!packet.Deserialize(stream))
                return false;
            entry.playerId = packet.playerId;
            return true;
        }
    }

    UpdateContents ReadUpdate(const uint8_t* data, std::size_t length)
    {
        UpdateContents contents;
        if (length < 3 || data[0] != packets::PlayerUpdateId)
            return contents;
        // The count is big-endian: bytes 0x01 0x02 give 258 entries.
        contents.count = static_cast<uint16_t>(data[1] << 8 | data[2]);
        std::size_t offset = 3;
        for (uint16_t i = 0; i < contents.count; ++i)
        {
            if (offset >= length)
                return contents;
            // Each entry gets its own stream that starts at its first byte, the kind, so every
            // entry is read from a byte boundary whatever the previous one left.
            RakNet::BitStream stream(const_cast<uint8_t*>(data + offset), static_cast<unsigned int>(length - offset),
                false);
            UpdateEntry entry;
            entry.kind = data[offset];
            bool read = false;
            switch (entry.kind)
            {
            case packets::VehicleSyncId:
                read = ReadEntry<packets::VehicleSync>(stream, entry);
                break;
            case packets::OnFootSyncId:
                read = ReadEntry<packets::OnFootSyncPacket>(stream, entry);
                break;
            case packets::PassengerSyncId:
                read = ReadEntry<packets::PassengerSync>(stream, entry);
                break;
            case packets::MountedGunSyncId:
                read = ReadEntry<packets::MountedGunSync>(stream, entry);
                break;
            case packets::StuntPositionSyncId:
                read = ReadEntry<packets::StuntPosSyncPacket>(stream, entry);
                break;
            // An unknown kind leaves read false and ends the walk, since there is no reader to
            // tell how long the entry is.
            default:
                break;
            }
            if (!read)
                return contents;
            contents.entries.push_back(entry);
            // Entries are padded to whole bytes: an entry of 301 bits moves the offset on by 38
            // bytes.
            offset += (stream.GetReadOffset() + 7) / 8;
        }
        // Reached only when every counted entry was read; a count of 0 is complete with no
        // entries.
        contents.complete = true;
        return contents;
    }

    void ReceiveTally::Add(const ReceivedMessage& message)
    {
        const uint64_t bytes = message.data.size();
        auto count = [bytes](Count& into) {
            ++into.messages;
            into.bytes += bytes;
        };
        // Every message counts in all and then in exactly one kind below; the first test that
        // matches wins.
        count(all);

        if (message.id == packets::PlayerUpdateId)
        {
            count(updates);
            const UpdateContents contents = ReadUpdate(message.data.data(), message.data.size());
            // A message too short for its count, or one with an unknown entry kind, still gives
            // the entries read before the break.
            if (!contents.complete)
                ++malformedUpdates;
            for (const UpdateEntry& entry : contents.entries)
            {
                ++updateEntries;
                // Only the kinds ReadUpdate reads reach here, 134 to 138, so the index runs from 0
                // to 4.
                ++entriesByKind[entry.kind - packets::VehicleSyncId];
                updatedIds.insert(entry.playerId);
            }
        }
        else if (auto join = ReadPlayerJoin(message))
        {
            count(joins);
            joinedIds.insert(join->id);
        }
        else if (auto quit = ReadPlayerQuit(message))
        {
            count(quits);
            quitIds.insert(*quit);
        }
        else if (message.IsRpc(rpcs::AgentSpawnRpc))
        {
            count(spawns);
            // Spawns are known by the network id of the spawned object, not by a player id.
            spawnedNetworkIds.insert(message.networkId);
        }
        else if (message.IsRpc(rpcs::AgentDespawnRpc))
        {
            count(despawns);
        }
        else if (message.IsRpc(rpcs::SyncRatesRpc))
        {
            count(syncRates);
        }
        else
        {
            count(other);
        }
    }
}
