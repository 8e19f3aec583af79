#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace vesk::tools
{
    struct ReceivedMessage;

    // One entry of a player update message: the sync kind (134 to 138) and
    // the player it describes.
    struct UpdateEntry
    {
        uint8_t kind = 0;
        uint32_t playerId = 0;
    };

    // The entries of a player update message (139: u16 count, then each entry
    // a sync packet with its player id, padded to whole bytes). Reading stops
    // at the first entry that is cut short or of an unknown kind; complete
    // tells whether every counted entry was read.
    struct UpdateContents
    {
        uint16_t count = 0;
        std::vector<UpdateEntry> entries;
        bool complete = false;
    };
    UpdateContents ReadUpdate(const uint8_t* data, std::size_t length);

    // What a game client received, counted by kind: messages and their bytes
    // as the peer handed them over (without the transport's headers).
    struct ReceiveTally
    {
        struct Count
        {
            uint64_t messages = 0;
            uint64_t bytes = 0;
        };

        Count all;
        Count updates;
        uint64_t updateEntries = 0;
        // Entries by kind, index 0 for 134 up to 4 for 138.
        std::array<uint64_t, 5> entriesByKind{};
        uint64_t malformedUpdates = 0;
        Count spawns;
        Count despawns;
        Count joins;
        Count quits;
        Count syncRates;
        Count other;
        // Every player seen in each kind: by player id, and by the network id
        // of the player's object for the spawns, which come from it.
        std::set<uint32_t> updatedIds;
        std::set<uint64_t> spawnedNetworkIds;
        std::set<uint32_t> joinedIds;
        std::set<uint32_t> quitIds;

        void Add(const ReceivedMessage& message);
    };
}
