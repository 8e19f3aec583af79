#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace RakNet
{
    class BitStream;
}

namespace vesk
{
    class World;
}

namespace vesk::entities
{
    class Player;
    class StreamableObject;

    // One update pass: the pending sync of every player is serialised once
    // into one buffer, then each receiver's message is copied together from
    // it. Reading each seen player's own fields for every receiver cost
    // several cache misses per entry, which at thousands of players made the
    // pass the server's longest tick; here an entry costs a look-up in a
    // small table and touches no player.
    //
    // The pass is built and written within one tick: nothing may be
    // destroyed or moved between worlds between Add and Finish, and a sync
    // that arrived in between would be cleared by Finish unsent.
    class UpdatePass
    {
    public:
        // Takes the player's pending sync, if it has one.
        void Add(Player& player);
        // Writes the receiver's update message into update (appended): u8 139,
        // u16 entry count, then the pending syncs of the players streamed to
        // it in its world, each a relayed sync message padded to whole bytes,
        // in the order of its streamed set. Returns the count. Throws when the
        // receiver has no world.
        uint16_t Write(Player& receiver, RakNet::BitStream& update);
        // Clears the pending sync of every player written to at least one
        // receiver, and empties the pass.
        void Finish();
        // Empties the pass and leaves every pending sync as it was.
        void Abandon();

        // The players written to at least one receiver so far, in the order
        // they were added.
        std::vector<Player*> Written() const;

    private:
        struct Record
        {
            Player* player;
            // The player's owner. An entry's object may be gone; one made
            // apart from its owner may leave its address to a newer player,
            // which the owner tells apart.
            std::weak_ptr<StreamableObject> self;
            const World* world;
            std::size_t offset;
            std::size_t size;
            bool written;
        };

        const Record* Find(const void* object) const;
        void Index(const void* object, uint32_t record);

        std::vector<Record> m_records;
        std::vector<uint8_t> m_bytes;
        // Open addressing on the object's address; a record index + 1, 0 for
        // a free slot. Twice as many slots as records, at least.
        std::vector<std::pair<const void*, uint32_t>> m_slots;
        std::size_t m_indexed = 0;
        std::vector<uint32_t> m_included;
    };
}
