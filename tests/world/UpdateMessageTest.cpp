/*
 * Builds player update messages with UpdatePass without a network and compares them bit for bit
 * with expectations assembled from each player's own serialized sync packet. Players are joined
 * into one shared world and streamed to each other by hand, and an applied sync leaves them with a
 * pending sync. A pass has every player added, then Write appends one message per receiver and
 * returns its entry count. Written lists the players serialized. The pass is then closed with
 * Finish, which clears their pending syncs, or with Abandon, which leaves them for later builds.
 */
#include "world/Player.h"
#include "world/UpdatePass.h"

#include "net/ExpectedBits.h"
#include "net/packets/SyncPackets.h"
#include "world/Fakes.h"
#include "world/World.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <stdexcept>
#include <vector>

namespace
{
    using vesk::Vector3;
    using vesk::World;
    using vesk::entities::Player;
    using vesk::entities::StreamableObject;
    using vesk::entities::SyncKind;
    using vesk::entities::UpdatePass;
    using vesk::test::BytesOf;
    using vesk::test::ExpectedBits;
    using vesk::test::MakePlayer;

    // Update messages built without a network: players in one world, streamed
    // to each other by hand.
    class UpdateMessageTest : public ::testing::Test
    {
    protected:
        // Guids count up from 2001. The fixture keeps every joined player alive, and AddAll adds
        // exactly these players to a pass.
        std::shared_ptr<Player> Join()
        {
            auto player = MakePlayer(++m_guid);
            player->SetWorld(world);
            m_players.push_back(player);
            return player;
        }

        // Only x differs between calls, so players walked to different x produce different
        // entries.
        static void WalkTo(Player& player, float x)
        {
            vesk::packets::OnFootSyncBody body;
            body.transform.position = Vector3(x, 1.0f, 2.0f);
            body.transform.camera = vesk::packets::TransformComponent::Camera{Vector3(3.0f, 0.0f, 4.0f), true};
            body.health = 100.0f;
            player.ApplyOnFootSync(body);
        }

        // The on-foot entry of a player as relayed: its id added, its camera
        // left out.
        static ExpectedBits OnFootEntry(Player& player)
        {
            // Built from the sync the player last applied, so it always matches the latest WalkTo.
            // Align pads the entry to a whole byte, because each entry in a message is expected to
            // start on a byte boundary.
            vesk::packets::OnFootSyncPacket relayed;
            relayed.hasPlayerId = true;
            relayed.playerId = player.GetId();
            relayed.body = player.GetLastOnFootSync();
            relayed.body.transform.camera.reset();
            RakNet::BitStream entry;
            relayed.Serialize(entry);
            ExpectedBits bits;
            return bits.Raw(entry).Align();
        }

        // The returned count, the message bytes, and the players the pass serialized.
        struct Built
        {
            uint16_t count = 0;
            std::vector<uint8_t> bytes;
            std::vector<Player*> written;
        };

        // A pass over every player joined, for one receiver; what it wrote
        // stays pending.
        Built Build(Player& receiver)
        {
            // Abandon keeps every pending sync, so a test can build again from the same state and
            // expect the same entries.
            UpdatePass pass;
            AddAll(pass);
            Built built;
            RakNet::BitStream update;
            built.count = pass.Write(receiver, update);
            built.bytes = BytesOf(update);
            built.written = pass.Written();
            pass.Abandon();
            return built;
        }

        void AddAll(UpdatePass& pass)
        {
            for (const auto& player : m_players)
                pass.Add(*player);
        }

        std::shared_ptr<World> world = std::make_shared<World>(nullptr, nullptr);

    private:
        uint64_t m_guid = 2000;
        std::vector<std::shared_ptr<Player>> m_players;
    };

    TEST_F(UpdateMessageTest, OneMessageCarriesThePendingSyncsOfThePlayersSeen)
    {
        // The receiver streams three players, but idle never syncs and so has nothing pending.
        auto receiver = Join();
        auto walker = Join();
        auto passenger = Join();
        auto idle = Join();
        for (const auto& seen : {walker, passenger, idle})
            StreamableObject::StreamInTo(receiver, seen);

        WalkTo(*walker, 7.0f);
        vesk::packets::PassengerSyncBody seat;
        seat.vehicleId = 0x01020304;
        seat.seat = 3;
        seat.transform.position = Vector3(5.0f, 6.0f, 7.0f);
        seat.health = 0.5f;
        passenger->ApplyPassengerSync(seat);

        // A passenger's entry: 136, its id, vehicle, seat, five clear presence
        // bits (no position is relayed) and its health as a fraction.
        ExpectedBits passengerEntry;
        passengerEntry.U8(136).U32(passenger->GetId()).U32(0x01020304).U8(3).Bits({0, 0, 0, 0, 0});
        passengerEntry.U16(49151).Align();
        // Keyed by object, so the expected message can be laid out in whatever order GetStreamed
        // yields.
        std::map<const StreamableObject*, ExpectedBits> entries = {
            {walker.get(), OnFootEntry(*walker)}, {passenger.get(), passengerEntry}};

        // The entries follow the receiver's streamed set.
        ExpectedBits expected;
        expected.U8(139).U16(2);
        // idle is streamed but has no entry in the map, so it is skipped just as the pass skips
        // it.
        for (const auto& weak : receiver->GetStreamed())
        {
            auto seen = weak.lock();
            if (entries.count(seen.get()))
                expected.Append(entries[seen.get()]);
        }

        const Built built = Build(*receiver);
        EXPECT_EQ(built.count, 2u);
        EXPECT_EQ(built.bytes, expected.Bytes());
        EXPECT_EQ(built.written.size(), 2u);

        // Nobody the walker sees has anything pending: nothing to send.
        StreamableObject::StreamInTo(walker, idle);
        EXPECT_EQ(Build(*walker).count, 0u);
    }

    // A receiver in a crowd gets a message far larger than the stream's own
    // buffer; a stream that already holds some bits takes the message after
    // them, off the byte boundary.
    TEST_F(UpdateMessageTest, ALargeMessageCarriesEveryEntryInOrderWhereverItStarts)
    {
        auto receiver = Join();
        std::map<const StreamableObject*, ExpectedBits> entries;
        for (int i = 0; i < 40; ++i)
        {
            auto seen = Join();
            StreamableObject::StreamInTo(receiver, seen);
            WalkTo(*seen, static_cast<float>(i));
            entries[seen.get()] = OnFootEntry(*seen);
        }
        // Three leading bits put the message off the byte boundary. The bytes and the bit count
        // must both match, so every entry must shift by exactly three bits.
        for (const int before : {0, 3})
        {
            ExpectedBits expected;
            RakNet::BitStream update;
            for (int i = 0; i < before; ++i)
            {
                expected.Bit(true);
                update.Write1();
            }
            expected.U8(139).U16(40);
            for (const auto& weak : receiver->GetStreamed())
                expected.Append(entries[weak.lock().get()]);

            // A new pass each round still finds 40 pending syncs, because nothing here clears them
            // between rounds.
            UpdatePass pass;
            AddAll(pass);
            EXPECT_EQ(pass.Write(*receiver, update), 40u) << before;
            EXPECT_EQ(BytesOf(update), expected.Bytes()) << before;
            EXPECT_EQ(update.GetNumberOfBitsUsed(), expected.BitCount()) << before;
            EXPECT_EQ(pass.Written().size(), 40u) << before;
        }
    }

    TEST_F(UpdateMessageTest, APlayerSeenByFiveIsSerialisedOnceInAPass)
    {
        auto mover = Join();
        std::vector<std::shared_ptr<Player>> receivers;
        for (int i = 0; i < 5; ++i)
        {
            receivers.push_back(Join());
            StreamableObject::StreamInTo(receivers.back(), mover);
        }
        WalkTo(*mover, 1.0f);
        const ExpectedBits first = OnFootEntry(*mover);

        // The same pass serves all five receivers. The entry is made once, from the first sync,
        // and is reused for later receivers.
        UpdatePass pass;
        AddAll(pass);
        for (std::size_t i = 0; i < receivers.size(); ++i)
        {
            // A newer sync arriving in the middle of the pass does not change
            // the bytes already made for it.
            if (i == 1)
                WalkTo(*mover, 2.0f);
            RakNet::BitStream update;
            EXPECT_EQ(pass.Write(*receivers[i], update), 1u) << i;
            ExpectedBits expected;
            expected.U8(139).U16(1).Append(first);
            EXPECT_EQ(BytesOf(update), expected.Bytes()) << i;
        }
        // One entry in Written even though five messages carried it.
        EXPECT_EQ(pass.Written(), std::vector<Player*>{mover.get()});

        // The end of the pass clears what was written; the next one carries
        // the newer sync.
        pass.Finish();
        // After Finish, the sync applied during the pass is gone too, so nothing is pending for
        // the next build.
        EXPECT_EQ(mover->GetPendingSync(), SyncKind::None);
        EXPECT_EQ(Build(*receivers[0]).count, 0u);
        WalkTo(*mover, 3.0f);
        ExpectedBits expected;
        expected.U8(139).U16(1).Append(OnFootEntry(*mover));
        EXPECT_EQ(Build(*receivers[0]).bytes, expected.Bytes());
    }

    // Two hundred players, each seeing a scattered third of the others, every
    // other one moving: each message holds exactly the movers its receiver
    // sees, in the order of its streamed set, and every mover seen is
    // written once.
    TEST_F(UpdateMessageTest, EveryReceiverOfACrowdGetsExactlyTheMoversItSees)
    {
        std::vector<std::shared_ptr<Player>> crowd;
        for (int i = 0; i < 200; ++i)
            crowd.push_back(Join());
        std::map<const StreamableObject*, ExpectedBits> entries;
        for (std::size_t i = 0; i < crowd.size(); ++i)
        {
            for (std::size_t j = 0; j < crowd.size(); ++j)
            {
                // Since 7 and 13 both leave remainder 1 mod 3, this picks pairs whose indexes sum
                // to a multiple of 3. For example, player 0 sees 3, 6 and 9, but not 1.
                if (i != j && (i * 7 + j * 13) % 3 == 0)
                    StreamableObject::StreamInTo(crowd[i], crowd[j]);
            }
            // Only even players move, so about half of those seen have entries.
            if (i % 2 == 0)
            {
                WalkTo(*crowd[i], static_cast<float>(i));
                entries[crowd[i].get()] = OnFootEntry(*crowd[i]);
            }
        }

        UpdatePass pass;
        AddAll(pass);
        std::set<const Player*> seenMovers;
        for (const auto& receiver : crowd)
        {
            ExpectedBits body;
            uint16_t count = 0;
            for (const auto& weak : receiver->GetStreamed())
            {
                const auto found = entries.find(weak.lock().get());
                if (found == entries.end())
                    continue;
                body.Append(found->second);
                // Collects every mover seen by any receiver, to compare with what the pass
                // serialized.
                seenMovers.insert(static_cast<const Player*>(weak.lock().get()));
                ++count;
            }
            ExpectedBits expected;
            expected.U8(139).U16(count).Append(body);
            RakNet::BitStream update;
            // A wrong count stops the test so that it does not go on comparing misaligned bytes.
            ASSERT_EQ(pass.Write(*receiver, update), count) << receiver->GetId();
            EXPECT_EQ(BytesOf(update), expected.Bytes()) << receiver->GetId();
        }
        // A set equal to seenMovers with the same size means each mover seen was serialized
        // exactly once across the 200 receivers.
        const std::vector<Player*> written = pass.Written();
        EXPECT_EQ(std::set<const Player*>(written.begin(), written.end()), seenMovers);
        EXPECT_EQ(written.size(), seenMovers.size());
    }

    TEST_F(UpdateMessageTest, OnlyLivingPlayersOfTheReceiversWorldAreIncluded)
    {
        auto receiver = Join();
        auto elsewhere = std::make_shared<World>(nullptr, nullptr);
        auto away = Join();
        auto stay = Join();
        // Made outside Join, so it is not in the fixture's list and AddAll never adds it. Dropping
        // the pointer below leaves the receiver's streamed set holding an expired one.
        auto gone = MakePlayer(1);
        gone->SetWorld(world);
        for (const auto& seen : {away, stay, gone})
        {
            StreamableObject::StreamInTo(receiver, seen);
            WalkTo(*seen, 1.0f);
        }
        // A streamed entity that is not a player must not be written.
        auto vehicle = vesk::test::MakeEntity();
        StreamableObject::StreamInTo(receiver, vehicle);
        // away keeps its pending sync but no longer shares the receiver's world.
        away->SetWorld(elsewhere);
        gone.reset();

        const Built built = Build(*receiver);
        EXPECT_EQ(built.count, 1u);
        EXPECT_EQ(built.written, std::vector<Player*>{stay.get()});
    }

    TEST_F(UpdateMessageTest, AReceiverWithoutAWorldCannotBeBuiltFor)
    {
        // Never given a world. Write throws even though the pass has nothing added.
        auto homeless = MakePlayer(1);
        RakNet::BitStream update;
        UpdatePass pass;
        try
        {
            pass.Write(*homeless, update);
            FAIL() << "no error";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Tried to build update for player with no world!");
        }
    }
}
