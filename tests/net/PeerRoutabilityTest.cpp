// A RakNet peer as the server against clients spoken byte by byte, numbering
// their datagrams from 0 as the unmodified library does: the server numbers
// its own from where a sender that does not receive them cannot tell, takes
// acknowledgements only of what it sent, drops datagrams numbered far from
// the one it expects, and resends what a client reports missing at once.

#include "lib/RawRakNetClient.h"

#include "MessageIdentifiers.h"
#include "RakPeerInterface.h"
#include "ReliabilityLayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using vesk::tools::Bytes;
    using vesk::tools::DecodedDatagram;
    using vesk::tools::RawMessage;
    using vesk::tools::RawRakNetClient;
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;

    constexpr uint32_t kNumberMask = 0xFFFFFF;
    constexpr uint8_t kMessageId = ID_USER_PACKET_ENUM;
    constexpr auto kTimeout = 20s;

    Bytes Marked(uint8_t mark) { return Bytes{kMessageId, mark}; }

    // The frame of a data datagram that begins with the id, if any.
    const vesk::tools::Frame* FrameWith(const DecodedDatagram& datagram, uint8_t id)
    {
        for (const auto& frame : datagram.frames)
        {
            if (!frame.payload.empty() && frame.payload[0] == id)
                return &frame;
        }
        return nullptr;
    }

    class PeerRoutability : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            peer_ = RakNet::RakPeerInterface::GetInstance();
            RakNet::SocketDescriptor socket(0, "127.0.0.1");
            ASSERT_EQ(peer_->Startup(16, &socket, 1), RakNet::RAKNET_STARTED);
            peer_->SetMaximumIncomingConnections(16);
        }

        void TearDown() override
        {
            if (peer_)
            {
                peer_->Shutdown(0);
                RakNet::RakPeerInterface::DestroyInstance(peer_);
            }
        }

        uint16_t Port() const { return peer_->GetMyBoundAddress().GetPort(); }

        static RakNet::SystemAddress AddressOf(const RawRakNetClient& client)
        {
            return RakNet::SystemAddress("127.0.0.1", client.LocalPort());
        }

        // Takes what the server hands the application until the condition
        // holds: connections and the marks of user messages.
        template <class Condition>
        bool ServerUntil(Condition done)
        {
            const auto deadline = Clock::now() + kTimeout;
            while (!done())
            {
                if (Clock::now() >= deadline)
                    return false;
                RakNet::Packet* packet = peer_->Receive();
                if (!packet)
                {
                    std::this_thread::sleep_for(2ms);
                    continue;
                }
                if (packet->length > 0 && packet->data[0] == ID_NEW_INCOMING_CONNECTION)
                    connected_.insert(packet->systemAddress.GetPort());
                if (packet->length == 2 && packet->data[0] == kMessageId)
                    marks_.insert(packet->data[1]);
                peer_->DeallocatePacket(packet);
            }
            return true;
        }

        bool IsGone(const RawRakNetClient& client)
        {
            const RakNet::ConnectionState state = peer_->GetConnectionState(AddressOf(client));
            return state == RakNet::IS_NOT_CONNECTED || state == RakNet::IS_DISCONNECTED;
        }

        // The open requests and the connection request; the server's first
        // data datagram, which asks the client to show that it receives
        // before the request is answered, acknowledged by nobody.
        std::optional<DecodedDatagram> AwaitFirstDatagram(RawRakNetClient& client)
        {
            const auto deadline = Clock::now() + kTimeout;
            if (!client.Open(deadline))
                return std::nullopt;
            client.RequestConnection();
            while (std::optional<DecodedDatagram> datagram = client.ReceiveDatagram(deadline))
            {
                if (datagram->kind == DecodedDatagram::Kind::Data)
                    return datagram;
            }
            return std::nullopt;
        }

        // Acknowledges the first datagram, then every one until the
        // acceptance; the acceptance's payload.
        std::optional<Bytes> AcceptanceAfter(RawRakNetClient& client, const DecodedDatagram& first)
        {
            const auto deadline = Clock::now() + kTimeout;
            client.SendDatagram(vesk::tools::EncodeAck({first.number}));
            while (std::optional<DecodedDatagram> datagram = client.ReceiveDatagram(deadline))
            {
                if (datagram->kind != DecodedDatagram::Kind::Data)
                    continue;
                client.SendDatagram(vesk::tools::EncodeAck({datagram->number}));
                if (const vesk::tools::Frame* accepted = FrameWith(*datagram, ID_CONNECTION_REQUEST_ACCEPTED))
                    return accepted->payload;
            }
            return std::nullopt;
        }

        // A client connected as the unmodified library connects, what the
        // server sent acknowledged.
        std::unique_ptr<RawRakNetClient> Connected()
        {
            auto client = std::make_unique<RawRakNetClient>(Port());
            std::optional<DecodedDatagram> first = AwaitFirstDatagram(*client);
            if (!first)
                return nullptr;
            const std::optional<Bytes> accepted = AcceptanceAfter(*client, *first);
            if (!accepted || !client->ReplyToAcceptance(*accepted))
                return nullptr;
            const uint16_t port = client->LocalPort();
            if (!ServerUntil([&] { return connected_.count(port) != 0; }))
                return nullptr;
            return client;
        }

        RakNet::RakPeerInterface* peer_ = nullptr;
        std::set<uint16_t> connected_;
        std::set<uint8_t> marks_;
    };

    // Clients that number from 0 connect as before; the server's datagrams
    // to each start at its own random number, below what a receiver takes
    // as a first datagram, and an acknowledgement of it shows the client
    // receives.
    TEST_F(PeerRoutability, EachConnectionNumbersItsDatagramsFromARandomStart)
    {
        std::set<uint32_t> starts;
        std::vector<std::unique_ptr<RawRakNetClient>> clients;
        for (int i = 0; i < 8; ++i)
        {
            auto client = std::make_unique<RawRakNetClient>(Port());
            std::optional<DecodedDatagram> first = AwaitFirstDatagram(*client);
            ASSERT_TRUE(first) << "client " << i;
            EXPECT_LT(first->number, FIRST_DATAGRAM_NUMBER_SPAN);
            starts.insert(first->number);
            EXPECT_FALSE(peer_->HasProvenRoutability(AddressOf(*client)));
            const std::optional<Bytes> accepted = AcceptanceAfter(*client, *first);
            ASSERT_TRUE(accepted) << "client " << i;
            ASSERT_TRUE(client->ReplyToAcceptance(*accepted));
            const uint16_t port = client->LocalPort();
            ASSERT_TRUE(ServerUntil([&] { return connected_.count(port) != 0; })) << "client " << i;
            EXPECT_TRUE(peer_->HasProvenRoutability(AddressOf(*client)));
            clients.push_back(std::move(client));
        }
        EXPECT_GT(starts.size(), 1u) << "every connection started at " << *starts.begin();
    }

    // An acknowledgement that names any datagram the server did not send on
    // the connection proves nothing: dropped whole, and before the client
    // showed it receives, it ends the connection, so that a sender that
    // guesses gets one guess per connection.
    TEST_F(PeerRoutability, AnAcknowledgementNamingADatagramNotSentEndsAConnectionNotYetShownToReceive)
    {
        // The server asks again every 0.4 s, so numbers a few past the first
        // are not sent yet when the acknowledgement comes.
        struct Case
        {
            const char* what;
            // Ranges as offsets from the first datagram's number.
            std::vector<std::pair<int64_t, int64_t>> ranges;
            bool proves;
        };
        const Case cases[] = {
            {"the first datagram's number", {{0, 0}}, true},
            {"a number not sent yet", {{4, 4}}, false},
            {"the number before the first", {{-1, -1}}, false},
            {"a range running past the newest", {{0, 6}}, false},
            {"the number sent beside one not sent", {{0, 0}, {5, 5}}, false},
            {"a number half the space away", {{0x800000, 0x800000}}, false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            RawRakNetClient client(Port());
            std::optional<DecodedDatagram> first = AwaitFirstDatagram(client);
            ASSERT_TRUE(first);
            std::vector<std::pair<uint32_t, uint32_t>> ranges;
            for (const auto& [min, max] : c.ranges)
                ranges.emplace_back((first->number + min) & kNumberMask, (first->number + max) & kNumberMask);
            client.SendDatagram(vesk::tools::EncodeAckRanges(ranges));
            if (c.proves)
            {
                EXPECT_TRUE(ServerUntil([&] { return peer_->HasProvenRoutability(AddressOf(client)); }));
                continue;
            }
            EXPECT_TRUE(ServerUntil([&] { return IsGone(client); }));
            // What the client sends now is too late.
            client.SendDatagram(vesk::tools::EncodeAck({first->number}));
            client.Send(RawMessage{Marked(1)});
            std::this_thread::sleep_for(100ms);
            EXPECT_FALSE(peer_->HasProvenRoutability(AddressOf(client)));
            EXPECT_EQ(connected_.count(client.LocalPort()), 0u);
        }
    }

    // Once a client showed it receives, forged acknowledgements from its
    // address are dropped and cost it nothing.
    TEST_F(PeerRoutability, ForgedAcknowledgementsLeaveAConnectionThatShowedItReceives)
    {
        std::unique_ptr<RawRakNetClient> client = Connected();
        ASSERT_TRUE(client);
        for (uint32_t guess : {0u, 1u, 0x7FFFFFu, 0xFFFFFEu})
            client->SendDatagram(vesk::tools::EncodeAckRanges({{guess, guess}}));
        client->Send(RawMessage{Marked(2)});
        EXPECT_TRUE(ServerUntil([&] { return marks_.count(2) != 0; }));
        EXPECT_EQ(peer_->GetConnectionState(AddressOf(*client)), RakNet::IS_CONNECTED);
        EXPECT_TRUE(peer_->HasProvenRoutability(AddressOf(*client)));
    }

    // A datagram numbered far from the one the server expects next is not
    // one the client sent in order: dropped. Nearby ones, late ones
    // included, are taken as before. A message sent in order after each
    // shows that the server read past it.
    TEST_F(PeerRoutability, DatagramsNumberedFarFromTheOneExpectedAreDropped)
    {
        struct Case
        {
            const char* what;
            // Sent first, ahead of the expected number by this much; none
            // when 0.
            int64_t lead;
            int64_t offset;
            bool taken;
        };
        const Case cases[] = {
            {"a hundred ahead", 0, 100, true},
            {"late, behind one ahead of it", 10, 4, true},
            {"twenty thousand ahead", 0, 20000, false},
            {"past what any receiver takes", 0, 60000, false},
            {"a thousand behind", 0, -1000, false},
            {"half the space away", 0, 0x800000, false},
        };
        uint8_t mark = 10;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            std::unique_ptr<RawRakNetClient> client = Connected();
            ASSERT_TRUE(client);
            const uint32_t expected = client->NextDatagramNumber();
            const uint8_t leadMark = mark++, caseMark = mark++, after = mark++;
            if (c.lead != 0)
                client->SendAt((expected + c.lead) & kNumberMask, RawMessage{Marked(leadMark)});
            client->SendAt((expected + c.offset) & kNumberMask, RawMessage{Marked(caseMark)});
            client->Send(RawMessage{Marked(after)});
            ASSERT_TRUE(ServerUntil([&] { return marks_.count(after) != 0; }));
            if (c.lead != 0)
                EXPECT_EQ(marks_.count(leadMark), 1u);
            EXPECT_EQ(marks_.count(caseMark), c.taken ? 1u : 0u);
            EXPECT_EQ(peer_->GetConnectionState(AddressOf(*client)), RakNet::IS_CONNECTED);
        }
    }

    // A message the client reports missing goes out again at once, not
    // behind an older one whose resend is not due yet. The client answers
    // the server's first datagram a second late, so the round trip the
    // server takes (and the time before it sends anything again unasked) is
    // a second long; it then leaves the older message unacknowledged and
    // reports the newer one missing.
    TEST_F(PeerRoutability, AMessageReportedMissingIsResentBeforeAnOlderOneThatIsNotDue)
    {
        RawRakNetClient client(Port());
        std::optional<DecodedDatagram> first = AwaitFirstDatagram(client);
        ASSERT_TRUE(first);
        std::this_thread::sleep_for(1s);
        const std::optional<Bytes> accepted = AcceptanceAfter(client, *first);
        ASSERT_TRUE(accepted);
        ASSERT_TRUE(client.ReplyToAcceptance(*accepted));
        const uint16_t port = client.LocalPort();
        ASSERT_TRUE(ServerUntil([&] { return connected_.count(port) != 0; }));

        const auto deadline = Clock::now() + kTimeout;
        // The datagram that brings a message marked so, acknowledging nothing.
        const auto sendAndReceive = [&](uint8_t mark) -> std::optional<uint32_t> {
            RakNet::BitStream message;
            message.Write(kMessageId);
            message.Write(mark);
            peer_->Send(&message, HIGH_PRIORITY, RELIABLE, 0, AddressOf(client), false);
            while (std::optional<DecodedDatagram> datagram = client.ReceiveDatagram(deadline))
            {
                if (datagram->kind != DecodedDatagram::Kind::Data)
                    continue;
                const vesk::tools::Frame* frame = FrameWith(*datagram, kMessageId);
                if (frame && frame->payload == Marked(mark))
                    return datagram->number;
            }
            return std::nullopt;
        };
        ASSERT_TRUE(sendAndReceive(6));
        const std::optional<uint32_t> newer = sendAndReceive(7);
        ASSERT_TRUE(newer);
        client.SendDatagram(vesk::tools::EncodeNakRanges({{*newer, *newer}}));
        for (;;)
        {
            std::optional<DecodedDatagram> datagram = client.ReceiveDatagram(deadline);
            ASSERT_TRUE(datagram) << "no resend";
            if (datagram->kind != DecodedDatagram::Kind::Data)
                continue;
            const vesk::tools::Frame* frame = FrameWith(*datagram, kMessageId);
            if (!frame)
                continue;
            EXPECT_EQ(frame->payload, Marked(7)) << "the missing message waited for the older one's resend";
            break;
        }
    }
}
