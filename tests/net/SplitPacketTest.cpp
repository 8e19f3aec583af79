// Hostile split-message fragments against a real RakNet peer: the reassembly must
// neither write out of bounds nor hand on a message built from fragments that
// disagree with each other, and the connection must keep working afterwards.

#include "lib/RawRakNetClient.h"

#include "MessageIdentifiers.h"
#include "RakPeerInterface.h"
#include "ReliabilityLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace
{
    using vesk::tools::Bytes;
    using vesk::tools::RawMessage;
    using vesk::tools::RawRakNetClient;
    using vesk::tools::SplitFields;
    using Clock = std::chrono::steady_clock;
    using Datagram = std::vector<RawMessage>;

    constexpr uint8_t kMessageId = ID_USER_PACKET_ENUM;
    constexpr uint8_t kMarkerId = ID_USER_PACKET_ENUM + 1;
    constexpr auto kTimeout = std::chrono::seconds(10);
    // Bounds our patch to the library applies (deps/patches/raknet).
    constexpr uint32_t kMaxFragments = MAX_SPLIT_PACKET_COUNT;
    constexpr uint32_t kMaxSlotsPerConnection = MAX_SPLIT_PACKET_SLOTS;

    // A user message of the given size whose bytes depend on the seed.
    Bytes MakeMessage(size_t size, uint8_t seed)
    {
        Bytes message(size);
        message[0] = kMessageId;
        for (size_t i = 1; i < size; ++i)
            message[i] = static_cast<uint8_t>(seed + i * 7);
        return message;
    }

    RawMessage Fragment(Bytes payload, uint32_t count, uint16_t id, uint32_t index)
    {
        return RawMessage{std::move(payload), SplitFields{count, id, index}};
    }

    // The message cut into `count` fragments as a sender would, each in its own datagram.
    std::vector<Datagram> Split(const Bytes& message, uint32_t count, uint16_t id)
    {
        std::vector<Datagram> datagrams;
        size_t chunk = (message.size() + count - 1) / count;
        for (uint32_t i = 0; i < count; ++i)
        {
            size_t begin = i * chunk;
            size_t end = std::min(message.size(), begin + chunk);
            Bytes piece(message.begin() + begin, message.begin() + end);
            datagrams.push_back({Fragment(piece, count, id, i)});
        }
        return datagrams;
    }

    struct Delivered
    {
        Bytes bytes;
        uint32_t bits;
    };

    class SplitPacketFixture : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            peer_ = RakNet::RakPeerInterface::GetInstance();
            RakNet::SocketDescriptor socket(0, "127.0.0.1");
            ASSERT_EQ(peer_->Startup(4, &socket, 1), RakNet::RAKNET_STARTED);
            peer_->SetMaximumIncomingConnections(4);
            client_ = std::make_unique<RawRakNetClient>(peer_->GetMyBoundAddress().GetPort());
            ASSERT_TRUE(client_->Connect(Clock::now() + kTimeout)) << "handshake failed";
            ASSERT_TRUE(PollUntil([&] { return connected_; })) << "server saw no new connection";
        }

        void TearDown() override
        {
            client_.reset();
            if (peer_)
            {
                peer_->Shutdown(0);
                RakNet::RakPeerInterface::DestroyInstance(peer_);
            }
        }

        template <class Condition>
        bool PollUntil(Condition done)
        {
            auto deadline = Clock::now() + kTimeout;
            for (;;)
            {
                DrainServer();
                if (done())
                    return true;
                if (Clock::now() >= deadline)
                    return false;
                // Waits for the server's datagrams (and acknowledges them) a little at a time.
                client_->Receive(Clock::now() + std::chrono::milliseconds(5));
            }
        }

        void DrainServer()
        {
            while (RakNet::Packet* packet = peer_->Receive())
            {
                uint8_t id = packet->length ? packet->data[0] : 0;
                if (id == ID_NEW_INCOMING_CONNECTION)
                    connected_ = true;
                else if (id == ID_DISCONNECTION_NOTIFICATION || id == ID_CONNECTION_LOST)
                    lost_ = true;
                else if (id == kMarkerId)
                    ++markers_;
                else if (id >= ID_USER_PACKET_ENUM)
                    delivered_.push_back({Bytes(packet->data, packet->data + packet->length), packet->bitSize});
                peer_->DeallocatePacket(packet);
            }
        }

        // Sends a marker message and waits for it: the server has then handled
        // everything sent before it.
        bool Sync()
        {
            int wanted = markers_ + 1;
            client_->Send(RawMessage{Bytes{kMarkerId}});
            return PollUntil([&] { return markers_ >= wanted; });
        }

        // Sends the datagrams, syncing every few so that no socket buffer overflows;
        // returns the messages the server handed on.
        std::vector<Delivered> SendAndCollect(const std::vector<Datagram>& datagrams)
        {
            for (size_t i = 0; i < datagrams.size(); ++i)
            {
                client_->Send(datagrams[i]);
                if (i % 32 == 31)
                    EXPECT_TRUE(Sync()) << "marker never arrived";
            }
            EXPECT_TRUE(Sync()) << "marker never arrived";
            EXPECT_FALSE(lost_) << "server dropped the connection";
            std::vector<Delivered> out;
            out.swap(delivered_);
            return out;
        }

        static void ExpectMessages(const std::vector<Delivered>& got, const std::vector<Bytes>& want)
        {
            ASSERT_EQ(got.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i)
            {
                EXPECT_EQ(got[i].bytes, want[i]) << "message " << i;
                EXPECT_EQ(got[i].bits, want[i].size() * 8) << "message " << i;
            }
        }

        RakNet::RakPeerInterface* peer_ = nullptr;
        std::unique_ptr<RawRakNetClient> client_;
        bool connected_ = false;
        bool lost_ = false;
        int markers_ = 0;
        std::vector<Delivered> delivered_;
    };

    // A hostile run of datagrams; the message it interferes with must still arrive
    // intact, as must a well-formed message sent after it.
    struct HostileCase
    {
        std::string name;
        std::vector<Datagram> datagrams;
        std::vector<Bytes> expected;
    };

    std::vector<HostileCase> HostileCases()
    {
        const Bytes two = MakeMessage(600, 1);   // fragments of 300 bytes, split id 1
        const Bytes three = MakeMessage(900, 2); // fragments of 300 bytes, split id 1
        auto twoParts = Split(two, 2, 1);
        auto threeParts = Split(three, 3, 1);
        const Bytes garbage(300, 0xEE);

        auto cases = std::vector<HostileCase>{
            {"IndexPastFirstCount",
             {twoParts[0], {Fragment(garbage, 8, 1, 5)}, twoParts[1]},
             {two}},
            {"IndexFarPastFirstCount",
             {twoParts[0], {Fragment(garbage, 1u << 30, 1, (1u << 30) - 1)}, twoParts[1]},
             {two}},
            {"CountGrowsAfterFirst",
             {twoParts[0], {Fragment(garbage, 4, 1, 1)}, twoParts[1]},
             {two}},
            {"CountShrinksAfterFirst",
             {threeParts[0], {Fragment(garbage, 2, 1, 1)}, threeParts[1], threeParts[2]},
             {three}},
            {"DuplicateIndex",
             {twoParts[0], {Fragment(garbage, 2, 1, 0)}, twoParts[1]},
             {two}},
            {"HugeCount",
             {{Fragment(garbage, 0xFFFFFFFFu, 2, 0)}, twoParts[0], twoParts[1]},
             {two}},
        };

        // A fragment other than the last that ends inside a byte would shift every
        // later fragment of the reassembled message.
        RawMessage ragged = twoParts[0][0];
        ragged.bitLength = static_cast<uint16_t>(ragged.payload.size() * 8 - 1);
        cases.push_back({"FragmentEndsInsideByte", {{ragged}, twoParts[0], twoParts[1]}, {two}});
        // Two one-bit fragments: joined by whole bytes they would take two bytes of a
        // one-byte buffer.
        RawMessage bit0 = Fragment(Bytes{kMessageId}, 2, 3, 0);
        RawMessage bit1 = Fragment(Bytes{kMessageId}, 2, 3, 1);
        bit0.bitLength = bit1.bitLength = 1;
        cases.push_back({"FragmentsOfOneBit", {{bit0}, {bit1}, twoParts[0], twoParts[1]}, {two}});

        const Bytes after = MakeMessage(1000, 3);
        for (HostileCase& c : cases)
        {
            for (const Datagram& datagram : Split(after, 4, 100))
                c.datagrams.push_back(datagram);
            c.expected.push_back(after);
        }
        return cases;
    }

    void PrintTo(const HostileCase& c, std::ostream* out)
    {
        *out << c.name;
    }

    class HostileFragments : public SplitPacketFixture, public ::testing::WithParamInterface<HostileCase>
    {
    };

    TEST_P(HostileFragments, RefusedAndConnectionStillDelivers)
    {
        ExpectMessages(SendAndCollect(GetParam().datagrams), GetParam().expected);
    }

    INSTANTIATE_TEST_SUITE_P(SplitPacket, HostileFragments, ::testing::ValuesIn(HostileCases()),
                             [](const auto& info) { return info.param.name; });

    using SplitPacketLimits = SplitPacketFixture;

    // One-byte fragments packed many to a datagram.
    std::vector<Datagram> OneByteFragments(const Bytes& message, uint32_t count, uint16_t id)
    {
        std::vector<Datagram> datagrams;
        for (uint32_t i = 0; i < count; ++i)
        {
            if (i % 64 == 0)
                datagrams.emplace_back();
            datagrams.back().push_back(Fragment(Bytes{message[i]}, count, id, i));
        }
        return datagrams;
    }

    TEST_F(SplitPacketLimits, FragmentCountUpToTheLimit)
    {
        struct Row
        {
            uint32_t count;
            bool delivered;
        };
        const Row rows[] = {{kMaxFragments, true}, {kMaxFragments + 1, false}};
        uint16_t id = 7;
        for (const Row& row : rows)
        {
            SCOPED_TRACE("fragments " + std::to_string(row.count));
            Bytes message = MakeMessage(row.count, 4);
            auto want = row.delivered ? std::vector<Bytes>{message} : std::vector<Bytes>{};
            ExpectMessages(SendAndCollect(OneByteFragments(message, row.count, id++)), want);
        }
    }

    TEST_F(SplitPacketLimits, UnfinishedMessagesHoldOnlySoManySlots)
    {
        // First fragments of messages that never finish take up every slot...
        std::vector<Datagram> hostile;
        for (uint16_t id = 0; id < kMaxSlotsPerConnection / kMaxFragments; ++id)
            hostile.push_back({Fragment(Bytes{kMessageId}, kMaxFragments, id, 0)});
        ExpectMessages(SendAndCollect(hostile), {});

        // ...so a further split message is refused, while whole messages still pass.
        Bytes split = MakeMessage(600, 5);
        Bytes whole = MakeMessage(100, 6);
        auto datagrams = Split(split, 2, 50);
        datagrams.push_back({RawMessage{whole}});
        ExpectMessages(SendAndCollect(datagrams), {whole});
    }
}
