#include "world/Player.h"

#include "net/ExpectedBits.h"
#include "net/packets/SyncPackets.h"
#include "world/Fakes.h"
#include "world/World.h"

#include <gtest/gtest.h>

#include <map>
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
    using vesk::test::BytesOf;
    using vesk::test::ExpectedBits;
    using vesk::test::MakePlayer;

    // Update messages built without a network: players in one world, streamed
    // to each other by hand.
    class UpdateMessageTest : public ::testing::Test
    {
    protected:
        std::shared_ptr<Player> Join()
        {
            auto player = MakePlayer(++m_guid);
            player->SetWorld(world);
            m_players.push_back(player);
            return player;
        }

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

        struct Built
        {
            uint16_t count = 0;
            std::vector<uint8_t> bytes;
            std::vector<std::shared_ptr<Player>> written;
        };

        static Built Build(Player& receiver)
        {
            Built built;
            RakNet::BitStream update;
            built.count = receiver.WriteUpdate(update, built.written);
            built.bytes = BytesOf(update);
            return built;
        }

        std::shared_ptr<World> world = std::make_shared<World>(nullptr, nullptr);

    private:
        uint64_t m_guid = 2000;
        std::vector<std::shared_ptr<Player>> m_players;
    };

    TEST_F(UpdateMessageTest, OneMessageCarriesThePendingSyncsOfThePlayersSeen)
    {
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
        std::map<const StreamableObject*, ExpectedBits> entries = {
            {walker.get(), OnFootEntry(*walker)}, {passenger.get(), passengerEntry}};

        // The entries follow the receiver's streamed set.
        ExpectedBits expected;
        expected.U8(139).U16(2);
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

            std::vector<std::shared_ptr<Player>> written;
            EXPECT_EQ(receiver->WriteUpdate(update, written), 40u) << before;
            EXPECT_EQ(BytesOf(update), expected.Bytes()) << before;
            EXPECT_EQ(update.GetNumberOfBitsUsed(), expected.BitCount()) << before;
            EXPECT_EQ(written.size(), 40u) << before;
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

        std::vector<std::shared_ptr<Player>> written;
        for (std::size_t i = 0; i < receivers.size(); ++i)
        {
            // A newer sync arriving in the middle of the pass does not change
            // the bytes already made for it.
            if (i == 1)
                WalkTo(*mover, 2.0f);
            const Built built = Build(*receivers[i]);
            ExpectedBits expected;
            expected.U8(139).U16(1).Append(first);
            EXPECT_EQ(built.bytes, expected.Bytes()) << i;
            written.insert(written.end(), built.written.begin(), built.written.end());
        }
        EXPECT_EQ(written.size(), 5u);

        // The end of the pass clears what was written; the next one carries
        // the newer sync.
        for (const auto& player : written)
            player->ClearPendingSync();
        EXPECT_EQ(mover->GetPendingSync(), SyncKind::None);
        EXPECT_EQ(Build(*receivers[0]).count, 0u);
        WalkTo(*mover, 3.0f);
        ExpectedBits expected;
        expected.U8(139).U16(1).Append(OnFootEntry(*mover));
        EXPECT_EQ(Build(*receivers[0]).bytes, expected.Bytes());
    }

    TEST_F(UpdateMessageTest, OnlyLivingPlayersOfTheReceiversWorldAreIncluded)
    {
        auto receiver = Join();
        auto elsewhere = std::make_shared<World>(nullptr, nullptr);
        auto away = Join();
        auto stay = Join();
        auto gone = MakePlayer(1);
        gone->SetWorld(world);
        for (const auto& seen : {away, stay, gone})
        {
            StreamableObject::StreamInTo(receiver, seen);
            WalkTo(*seen, 1.0f);
        }
        auto vehicle = vesk::test::MakeEntity();
        StreamableObject::StreamInTo(receiver, vehicle);
        away->SetWorld(elsewhere);
        gone.reset();

        const Built built = Build(*receiver);
        EXPECT_EQ(built.count, 1u);
        ASSERT_EQ(built.written.size(), 1u);
        EXPECT_EQ(built.written[0], stay);
    }

    TEST_F(UpdateMessageTest, AReceiverWithoutAWorldCannotBeBuiltFor)
    {
        auto homeless = MakePlayer(1);
        RakNet::BitStream update;
        std::vector<std::shared_ptr<Player>> written;
        try
        {
            homeless->WriteUpdate(update, written);
            FAIL() << "no error";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(e.what(), "Tried to build update for player with no world!");
        }
    }
}
