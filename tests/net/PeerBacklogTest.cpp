// A connection given more messages than its outgoing heap takes, messages
// handed over as one block, and broadcasts that many connections hold one copy
// of, against a real RakNet peer, read frame by frame on the wire: every
// message arrives, in the order given, under the ordering and sequencing
// numbers single sends would have given it.

#include "lib/RawRakNetClient.h"

#include "BitStream.h"
#include "MessageIdentifiers.h"
#include "ReliabilityLayer.h"
#include "RakPeerInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace
{
    using vesk::tools::Bytes;
    using vesk::tools::Frame;
    using vesk::tools::RawRakNetClient;
    using vesk::tools::Reliability;
    using Clock = std::chrono::steady_clock;

    constexpr uint8_t kMessageId = ID_USER_PACKET_ENUM;
    constexpr auto kTimeout = std::chrono::seconds(20);

    // A user message: its id, a u32 number and `extraBits` more bits, so that
    // lengths that end inside a byte are carried too.
    std::unique_ptr<RakNet::BitStream> Message(uint32_t number, unsigned extraBits = 0)
    {
        auto message = std::make_unique<RakNet::BitStream>();
        message->Write(kMessageId);
        message->Write(number);
        for (unsigned i = 0; i < extraBits; ++i)
            message->Write((number + i) % 3 == 0);
        return message;
    }

    uint32_t NumberOf(const Frame& frame)
    {
        RakNet::BitStream in(const_cast<unsigned char*>(frame.payload.data()),
            static_cast<unsigned int>(frame.payload.size()), false);
        in.IgnoreBytes(1);
        uint32_t number = 0;
        in.Read(number);
        return number;
    }

    // Messages as SendBlock takes them: bit count (u32, host order), bytes.
    void Append(std::vector<char>& block, const RakNet::BitStream& message)
    {
        const uint32_t bits = message.GetNumberOfBitsUsed();
        const char* start = reinterpret_cast<const char*>(&bits);
        block.insert(block.end(), start, start + sizeof bits);
        const char* data = reinterpret_cast<const char*>(message.GetData());
        block.insert(block.end(), data, data + message.GetNumberOfBytesUsed());
    }

    class PeerBacklog : public ::testing::Test
    {
    protected:
        struct Client
        {
            std::unique_ptr<RawRakNetClient> link;
            RakNet::SystemAddress address;
            RakNet::RakNetGUID guid;
            std::vector<Frame> frames;
            // A datagram acknowledged late is sent again: its reliable
            // messages count once.
            std::set<uint32_t> reliables;
            std::optional<Frame> disconnection;
        };

        void SetUp() override
        {
            peer_ = RakNet::RakPeerInterface::GetInstance();
            RakNet::SocketDescriptor socket(0, "127.0.0.1");
            ASSERT_EQ(peer_->Startup(4, &socket, 1), RakNet::RAKNET_STARTED);
            peer_->SetMaximumIncomingConnections(4);
            for (Client& client : clients_)
            {
                client.link = std::make_unique<RawRakNetClient>(peer_->GetMyBoundAddress().GetPort());
                ASSERT_TRUE(client.link->Connect(Clock::now() + kTimeout)) << "handshake failed";
            }
            ASSERT_TRUE(PumpUntil([&] { return connected_ == 3; })) << "server saw no new connections";
            for (Client& client : clients_)
            {
                for (unsigned i = 0; i < 4; ++i)
                {
                    const RakNet::SystemAddress address = peer_->GetSystemAddressFromIndex(i);
                    if (address.GetPort() == client.link->LocalPort())
                        client.address = address;
                }
                ASSERT_NE(client.address, RakNet::UNASSIGNED_SYSTEM_ADDRESS);
                client.guid = peer_->GetGuidFromSystemAddress(client.address);
            }
        }

        void TearDown() override
        {
            for (Client& client : clients_)
                client.link.reset();
            if (peer_)
            {
                peer_->Shutdown(0);
                RakNet::RakPeerInterface::DestroyInstance(peer_);
            }
        }

        // Reads both clients (acknowledging what they get) and drains the
        // server until the condition holds.
        template <class Condition>
        bool PumpUntil(Condition done)
        {
            const auto deadline = Clock::now() + kTimeout;
            for (;;)
            {
                while (RakNet::Packet* packet = peer_->Receive())
                {
                    if (packet->length > 0 && packet->data[0] == ID_NEW_INCOMING_CONNECTION)
                        ++connected_;
                    peer_->DeallocatePacket(packet);
                }
                for (Client& client : clients_)
                {
                    if (!client.link)
                        continue;
                    for (Frame& frame : client.link->ReceiveFrames(Clock::now() + std::chrono::milliseconds(2)))
                    {
                        if (frame.payload.empty())
                            continue;
                        if (vesk::tools::IsReliable(frame.reliability) &&
                            !client.reliables.insert(frame.reliableNumber).second)
                            continue;
                        if (frame.payload[0] == ID_DISCONNECTION_NOTIFICATION)
                            client.disconnection = frame;
                        else if (frame.payload[0] == kMessageId)
                            client.frames.push_back(std::move(frame));
                    }
                }
                if (done())
                    return true;
                if (Clock::now() >= deadline)
                    return false;
            }
        }

        // The frames arrive as the datagrams do; the client hands them on
        // by their ordering numbers.
        bool Receive(Client& client, std::size_t count)
        {
            if (!PumpUntil([&] { return client.frames.size() >= count; }))
                return false;
            std::stable_sort(client.frames.begin(), client.frames.end(), [](const Frame& a, const Frame& b) {
                return a.orderingIndex != b.orderingIndex ? a.orderingIndex < b.orderingIndex
                                                          : a.sequencingIndex < b.sequencingIndex;
            });
            return true;
        }

        RakNet::RakPeerInterface* peer_ = nullptr;
        Client clients_[3];
        int connected_ = 0;
    };

    TEST_F(PeerBacklog, ABlockArrivesAsTheFramesItsMessagesSentOneByOneMake)
    {
        Client& single = clients_[0];
        Client& block = clients_[1];
        std::vector<char> frames;
        for (uint32_t i = 0; i < 40; ++i)
        {
            const auto message = Message(i, i % 9);
            peer_->Send(message.get(), HIGH_PRIORITY, RELIABLE_ORDERED, 0, single.address, false);
            Append(frames, *message);
        }
        ASSERT_TRUE(peer_->SendBlock(frames.data(), static_cast<unsigned>(frames.size()), HIGH_PRIORITY,
            RELIABLE_ORDERED, 0, block.address));
        // A sequenced message behind them is numbered after them either way.
        for (Client* client : {&single, &block})
        {
            const auto behind = Message(1000);
            peer_->Send(behind.get(), HIGH_PRIORITY, UNRELIABLE_SEQUENCED, 0, client->address, false);
        }

        ASSERT_TRUE(Receive(single, 41));
        ASSERT_TRUE(Receive(block, 41));
        ASSERT_EQ(single.frames.size(), block.frames.size());
        for (std::size_t i = 0; i < single.frames.size(); ++i)
        {
            const Frame& want = single.frames[i];
            const Frame& got = block.frames[i];
            EXPECT_EQ(got.reliability, want.reliability) << "message " << i;
            EXPECT_EQ(got.orderingChannel, want.orderingChannel) << "message " << i;
            EXPECT_EQ(got.orderingIndex, want.orderingIndex) << "message " << i;
            EXPECT_EQ(got.sequencingIndex, want.sequencingIndex) << "message " << i;
            EXPECT_EQ(got.bitLength, want.bitLength) << "message " << i;
            EXPECT_EQ(got.payload, want.payload) << "message " << i;
        }
        EXPECT_EQ(single.frames.back().reliability, Reliability::unreliableSequenced);
        EXPECT_EQ(NumberOf(block.frames.back()), 1000u);
    }

    TEST_F(PeerBacklog, MessagesBeyondWhatTheHeapTakesArriveWholeInOrderAndTheCloseAfterThem)
    {
        Client& client = clients_[0];
        // Several times what the connection's heap takes before it holds
        // messages back, then a block and a sequenced message behind them,
        // then the close, whose notice is numbered after all of them and
        // closes only once they are through.
        const uint32_t burst = 4 * HELD_SEND_THRESHOLD;
        for (uint32_t i = 0; i < burst; ++i)
        {
            const auto message = Message(i, i % 5);
            peer_->Send(message.get(), HIGH_PRIORITY, RELIABLE_ORDERED, 0, client.address, false);
        }
        std::vector<char> block;
        for (uint32_t i = burst; i < burst + 100; ++i)
            Append(block, *Message(i));
        ASSERT_TRUE(peer_->SendBlock(block.data(), static_cast<unsigned>(block.size()), HIGH_PRIORITY,
            RELIABLE_ORDERED, 0, client.address));
        const auto behind = Message(burst + 100);
        peer_->Send(behind.get(), HIGH_PRIORITY, UNRELIABLE_SEQUENCED, 0, client.address, false);
        peer_->CloseConnection(client.address, true, 0, LOW_PRIORITY);

        // Reliable all but the sequenced message, which the loopback carries
        // as well unless a datagram is dropped.
        const auto ordered = [&] {
            return static_cast<std::size_t>(std::count_if(client.frames.begin(), client.frames.end(),
                [](const Frame& frame) { return frame.reliability == Reliability::reliableOrdered; }));
        };
        ASSERT_TRUE(PumpUntil([&] { return client.disconnection.has_value() && ordered() >= burst + 100; }))
            << ordered() << " arrived";
        ASSERT_TRUE(Receive(client, burst + 100));
        const uint32_t firstIndex = client.frames.front().orderingIndex;
        for (uint32_t i = 0; i < burst + 100; ++i)
        {
            const Frame& frame = client.frames[i];
            ASSERT_EQ(NumberOf(frame), i);
            ASSERT_EQ(frame.reliability, Reliability::reliableOrdered) << "message " << i;
            ASSERT_EQ(frame.orderingIndex, firstIndex + i) << "message " << i;
        }
        if (client.frames.size() > burst + 100)
        {
            const Frame& last = client.frames.back();
            EXPECT_EQ(NumberOf(last), burst + 100);
            EXPECT_EQ(last.reliability, Reliability::unreliableSequenced);
            EXPECT_EQ(last.orderingIndex, firstIndex + burst + 100);
        }
        // The notice is numbered after everything sent before the close.
        EXPECT_EQ(client.disconnection->orderingIndex, firstIndex + burst + 100);
    }

    // A message's bytes as Message() writes them, worked out by hand: the id,
    // the number big-endian, then the extra bits from the top of each byte,
    // the rest of the last byte 0.
    Bytes ExpectedPayload(uint32_t number, unsigned extraBits)
    {
        Bytes bytes = {kMessageId, uint8_t(number >> 24), uint8_t(number >> 16), uint8_t(number >> 8),
            uint8_t(number)};
        for (unsigned i = 0; i < extraBits; ++i)
        {
            if (i % 8 == 0)
                bytes.push_back(0);
            if ((number + i) % 3 == 0)
                bytes.back() |= uint8_t(0x80 >> (i % 8));
        }
        return bytes;
    }

    // What every path of the patched library puts on the wire against the
    // frames of the library as it came, which writes each message when it is
    // sent, held back by nothing: flags (reliability << 5), the length in bits
    // (u16), the reliable number (u24 LE), for sequenced kinds the sequencing
    // index (u24 LE), for ordered and sequenced kinds the ordering index
    // (u24 LE) and channel, then the message. The acceptance took reliable
    // number 0 and ordering index 0 of channel 0. An ordered message takes its
    // channel's next ordering index and starts its sequencing over; a
    // sequenced one takes the channel's current ordering index and its next
    // sequencing index.
    TEST_F(PeerBacklog, HeldBlockedAndSharedSendsPutOnTheWireWhatUnheldSingleSendsWould)
    {
        Client& client = clients_[0];
        struct Planned
        {
            PacketReliability reliability;
            uint8_t channel;
            uint32_t number;
        };
        std::vector<Planned> planned;
        const auto next = [&](PacketReliability reliability, uint8_t channel) {
            const uint32_t number = static_cast<uint32_t>(planned.size());
            planned.push_back({reliability, channel, number});
            return Message(number, number % 9);
        };
        const auto single = [&](PacketReliability reliability, uint8_t channel) {
            peer_->Send(next(reliability, channel).get(), HIGH_PRIORITY, reliability, channel, client.address, false);
        };

        // Single sends, most of them held behind the heap.
        for (uint32_t i = 0; i < 2 * HELD_SEND_THRESHOLD + 5; ++i)
            single(RELIABLE_ORDERED, 0);
        for (int i = 0; i < 3; ++i)
            single(RELIABLE_SEQUENCED, 0);
        for (int i = 0; i < 2; ++i)
            single(RELIABLE, 0);
        for (int i = 0; i < 2; ++i)
            single(RELIABLE_ORDERED, 1);
        single(RELIABLE_SEQUENCED, 1);
        // A block.
        std::vector<char> block;
        for (int i = 0; i < 20; ++i)
            Append(block, *next(RELIABLE_ORDERED, 0));
        ASSERT_TRUE(peer_->SendBlock(block.data(), static_cast<unsigned>(block.size()), HIGH_PRIORITY,
            RELIABLE_ORDERED, 0, client.address));
        // One message to each of two systems, and a broadcast.
        const RakNet::RakNetGUID both[] = {client.guid, clients_[1].guid};
        const auto toEach = next(RELIABLE_SEQUENCED, 0);
        ASSERT_TRUE(peer_->SendToEach(reinterpret_cast<const char*>(toEach->GetData()), toEach->GetNumberOfBitsUsed(),
            HIGH_PRIORITY, RELIABLE_SEQUENCED, 0, both, 2));
        peer_->Send(next(RELIABLE_ORDERED, 0).get(), HIGH_PRIORITY, RELIABLE_ORDERED, 0, clients_[2].address, true);
        // A shared block, and a sequenced message behind it.
        std::vector<char> shared;
        for (int i = 0; i < 10; ++i)
            Append(shared, *next(RELIABLE_ORDERED, 0));
        RakNet::SharedMessage* blocks[] = {
            RakNet::SharedMessage::MakeBlock(shared.data(), static_cast<unsigned>(shared.size()))};
        ASSERT_NE(blocks[0], nullptr);
        ASSERT_TRUE(peer_->SendSharedBlocks(blocks, 1, HIGH_PRIORITY, RELIABLE_ORDERED, 0, client.address));
        blocks[0]->LetGo();
        single(RELIABLE_SEQUENCED, 0);

        std::vector<Bytes> expected;
        uint32_t reliableNumber = 1;
        uint32_t ordering[2] = {1, 0};
        uint32_t sequencing[2] = {0, 0};
        for (const Planned& message : planned)
        {
            const Bytes payload = ExpectedPayload(message.number, message.number % 9);
            vesk::tools::WireWriter frame;
            frame.U8(uint8_t(message.reliability << 5)).U16(uint16_t(40 + message.number % 9)).U24(reliableNumber++);
            uint32_t& ordered = ordering[message.channel];
            if (message.reliability == RELIABLE_SEQUENCED)
                frame.U24(sequencing[message.channel]++).U24(ordered).U8(message.channel);
            else if (message.reliability == RELIABLE_ORDERED)
            {
                frame.U24(ordered++).U8(message.channel);
                sequencing[message.channel] = 0;
            }
            expected.push_back(frame.Raw(payload).Data());
        }
        // The first two, spelled out.
        EXPECT_EQ(expected[0], (Bytes{0x60, 0x00, 0x28, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x86, 0x00, 0x00,
                                   0x00, 0x00}));
        EXPECT_EQ(expected[2], (Bytes{0x60, 0x00, 0x2A, 0x03, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x86, 0x00, 0x00,
                                   0x00, 0x02, 0x40}));

        ASSERT_TRUE(PumpUntil([&] { return client.frames.size() >= planned.size(); }))
            << client.frames.size() << " of " << planned.size() << " arrived";
        std::vector<Frame> frames = client.frames;
        std::sort(frames.begin(), frames.end(),
            [](const Frame& a, const Frame& b) { return a.reliableNumber < b.reliableNumber; });
        ASSERT_EQ(frames.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(frames[i].wire, expected[i]) << "message " << i;
    }

    // The frames of each message, by its number.
    std::vector<Frame> ByNumber(std::vector<Frame> frames)
    {
        std::stable_sort(frames.begin(), frames.end(),
            [](const Frame& a, const Frame& b) { return NumberOf(a) < NumberOf(b); });
        return frames;
    }

    TEST_F(PeerBacklog, BroadcastsArriveAsTheFramesOfSingleSendsAmongWhatEachSystemIsSentAlone)
    {
        Client& first = clients_[0];
        Client& second = clients_[1];
        Client& alone = clients_[2];
        const RakNet::RakNetGUID both[] = {first.guid, second.guid};
        // Long enough for the two to hold messages behind their heaps, and
        // every kind of send between the broadcasts.
        const uint32_t count = 3 * HELD_SEND_THRESHOLD + 17;
        for (uint32_t i = 0; i < count; ++i)
        {
            const auto message = Message(i, i % 11);
            const auto single = [&](Client& client, PacketReliability reliability) {
                peer_->Send(message.get(), HIGH_PRIORITY, reliability, 0, client.address, false);
            };
            switch (i % 5)
            {
            case 0: // everyone but the one sent to alone
                peer_->Send(message.get(), HIGH_PRIORITY, RELIABLE_ORDERED, 0, alone.address, true);
                single(alone, RELIABLE_ORDERED);
                break;
            case 1:
                ASSERT_TRUE(peer_->SendToEach(reinterpret_cast<const char*>(message->GetData()),
                    message->GetNumberOfBitsUsed(), HIGH_PRIORITY, RELIABLE_ORDERED, 0, both, 2));
                single(alone, RELIABLE_ORDERED);
                break;
            case 2:
                for (Client* client : {&first, &second, &alone})
                    single(*client, RELIABLE_ORDERED);
                break;
            case 3:
                peer_->Send(message.get(), HIGH_PRIORITY, RELIABLE_SEQUENCED, 0, alone.address, true);
                single(alone, RELIABLE_SEQUENCED);
                break;
            default:
                peer_->Send(message.get(), HIGH_PRIORITY, RELIABLE, 0, alone.address, true);
                single(alone, RELIABLE);
                break;
            }
        }

        ASSERT_TRUE(PumpUntil([&] {
            return first.frames.size() >= count && second.frames.size() >= count && alone.frames.size() >= count;
        })) << first.frames.size() << ", " << second.frames.size() << ", " << alone.frames.size() << " arrived";
        const std::vector<Frame> want = ByNumber(alone.frames);
        for (Client* client : {&first, &second})
        {
            ASSERT_EQ(client->frames.size(), want.size());
            const std::vector<Frame> got = ByNumber(client->frames);
            for (std::size_t i = 0; i < want.size(); ++i)
            {
                ASSERT_EQ(NumberOf(got[i]), i);
                EXPECT_EQ(got[i].reliability, want[i].reliability) << "message " << i;
                EXPECT_EQ(got[i].orderingChannel, want[i].orderingChannel) << "message " << i;
                EXPECT_EQ(got[i].orderingIndex, want[i].orderingIndex) << "message " << i;
                EXPECT_EQ(got[i].sequencingIndex, want[i].sequencingIndex) << "message " << i;
                EXPECT_EQ(got[i].bitLength, want[i].bitLength) << "message " << i;
                EXPECT_EQ(got[i].payload, want[i].payload) << "message " << i;
            }
        }
    }

    TEST_F(PeerBacklog, AConnectionClosedWithBroadcastsHeldLeavesTheOthersTheirCopies)
    {
        Client& closed = clients_[0];
        Client& kept = clients_[1];
        const RakNet::RakNetGUID both[] = {closed.guid, kept.guid};
        const uint32_t count = 4 * HELD_SEND_THRESHOLD;
        for (uint32_t i = 0; i < count; ++i)
        {
            const auto message = Message(i, i % 7);
            if (i % 2 == 0)
                peer_->Send(message.get(), HIGH_PRIORITY, RELIABLE_ORDERED, 0, clients_[2].address, true);
            else
                ASSERT_TRUE(peer_->SendToEach(reinterpret_cast<const char*>(message->GetData()),
                    message->GetNumberOfBitsUsed(), HIGH_PRIORITY, RELIABLE_ORDERED, 0, both, 2));
        }
        // Dropped at once, with most of its broadcasts still waiting.
        peer_->CloseConnection(closed.address, false);
        closed.link.reset();

        ASSERT_TRUE(PumpUntil([&] { return kept.frames.size() >= count; })) << kept.frames.size() << " arrived";
        ASSERT_TRUE(Receive(kept, count));
        for (uint32_t i = 0; i < count; ++i)
        {
            const auto message = Message(i, i % 7);
            const Bytes sent(message->GetData(), message->GetData() + message->GetNumberOfBytesUsed());
            ASSERT_EQ(kept.frames[i].payload, sent) << "message " << i;
        }
    }

    TEST_F(PeerBacklog, SharedBlocksArriveAsTheFramesOfABlockWhereverTheyAreSent)
    {
        Client& block = clients_[0];
        std::vector<char> first, second;
        for (uint32_t i = 0; i < 3 * HELD_SEND_THRESHOLD; ++i)
            Append(i < HELD_SEND_THRESHOLD ? first : second, *Message(i, i % 13));
        // A ragged end is left out, as SendBlock leaves it.
        std::vector<char> ragged = second;
        ragged.insert(ragged.end(), {1, 2, 3});
        RakNet::SharedMessage* blocks[] = {
            RakNet::SharedMessage::MakeBlock(first.data(), static_cast<unsigned>(first.size())),
            RakNet::SharedMessage::MakeBlock(ragged.data(), static_cast<unsigned>(ragged.size())),
        };
        ASSERT_NE(blocks[0], nullptr);
        ASSERT_NE(blocks[1], nullptr);
        EXPECT_EQ(blocks[1]->messages, 2 * HELD_SEND_THRESHOLD);
        EXPECT_EQ(RakNet::SharedMessage::MakeBlock(ragged.data() + second.size(), 3), nullptr);

        RakNet::SharedMessage* withNull[] = {blocks[0], nullptr};
        EXPECT_FALSE(peer_->SendSharedBlocks(withNull, 2, HIGH_PRIORITY, RELIABLE_ORDERED, 0, block.address));
        EXPECT_EQ(blocks[0]->references, 1u) << "a refused send took a reference";

        std::vector<char> whole = first;
        whole.insert(whole.end(), second.begin(), second.end());
        ASSERT_TRUE(peer_->SendBlock(whole.data(), static_cast<unsigned>(whole.size()), HIGH_PRIORITY,
            RELIABLE_ORDERED, 0, clients_[2].address));
        for (Client* client : {&clients_[0], &clients_[1]})
            ASSERT_TRUE(peer_->SendSharedBlocks(blocks, 2, HIGH_PRIORITY, RELIABLE_ORDERED, 0, client->address));
        // The caller's own references go at once; the systems keep theirs.
        for (RakNet::SharedMessage* shared : blocks)
            shared->LetGo();
        const uint32_t count = 3 * HELD_SEND_THRESHOLD + 1;
        for (Client& client : clients_)
        {
            const auto behind = Message(count - 1);
            peer_->Send(behind.get(), HIGH_PRIORITY, RELIABLE_ORDERED, 0, client.address, false);
        }

        for (Client& client : clients_)
            ASSERT_TRUE(Receive(client, count));
        const std::vector<Frame>& want = clients_[2].frames;
        for (Client* client : {&clients_[0], &clients_[1]})
        {
            ASSERT_EQ(client->frames.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i)
            {
                ASSERT_EQ(NumberOf(client->frames[i]), i);
                EXPECT_EQ(client->frames[i].orderingIndex, want[i].orderingIndex) << "message " << i;
                EXPECT_EQ(client->frames[i].bitLength, want[i].bitLength) << "message " << i;
                EXPECT_EQ(client->frames[i].payload, want[i].payload) << "message " << i;
            }
        }
    }
}
