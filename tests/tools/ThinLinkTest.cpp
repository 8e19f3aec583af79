// The thin link against a scripted server socket: the handshake as the
// library's client performs it, then what the server's peer may send it,
// datagram by datagram.
#include "lib/ThinLink.h"

#include "MessageIdentifiers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using vesk::tools::Bytes;
using vesk::tools::DecodedDatagram;
using vesk::tools::DecodeFrames;
using vesk::tools::EncodeFrames;
using vesk::tools::Frame;
using vesk::tools::Reliability;
using vesk::tools::SplitFields;
using vesk::tools::ThinLink;
using vesk::tools::WireWriter;
using Clock = std::chrono::steady_clock;

namespace
{
    // A UDP socket on loopback that plays the server.
    class ScriptedServer
    {
    public:
        // The port is left at zero, so the kernel picks a free loopback port. getsockname then
        // reads that port back so the link can be pointed at it.
        ScriptedServer()
        {
            m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof local;
            EXPECT_EQ(::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length);
            port = ntohs(local.sin_port);
        }
        ~ScriptedServer() { ::close(m_socket); }

        // The next datagram from the link, if one is waiting.
        std::optional<Bytes> TryReceive()
        {
            uint8_t buffer[2048];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            // MSG_DONTWAIT makes recvfrom return at once when nothing is waiting, which gives
            // nullopt instead of blocking the loop in Await.
            const ssize_t got = ::recvfrom(m_socket, buffer, sizeof buffer, MSG_DONTWAIT,
                reinterpret_cast<sockaddr*>(&from), &length);
            if (got <= 0)
                return std::nullopt;
            // The sender is remembered so Send replies to wherever the link last sent from.
            m_client = from;
            return Bytes(buffer, buffer + got);
        }

        void Send(const Bytes& datagram)
        {
            ::sendto(m_socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&m_client),
                sizeof m_client);
        }

        uint16_t port = 0;

    private:
        int m_socket = -1;
        sockaddr_in m_client{};
    };

    class ThinLinkTest : public ::testing::Test
    {
    protected:
        // Runs the link and reads the server's socket until a datagram from
        // the link matches, keeping what the link delivered and the ranges it
        // acknowledged; none after 5 s, or once done says so.
        std::optional<Bytes> Await(const std::function<bool(const Bytes&)>& match,
            const std::function<bool()>& done = [] { return false; })
        {
            // Each pass first drains everything link.Receive hands up, then every datagram waiting
            // at the server. Acknowledgement ranges are collected from every inspected datagram
            // before match is asked, so acks that arrive while waiting for something else still
            // count. Datagrams after a match stay in the socket for the next call.
            const Clock::time_point deadline = Clock::now() + 5s;
            while (Clock::now() < deadline && !done())
            {
                while (auto message = link.Receive(Clock::now()))
                    delivered.push_back(message->data);
                while (auto datagram = server.TryReceive())
                {
                    const DecodedDatagram decoded = DecodeFrames(datagram->data(), datagram->size());
                    if (decoded.kind == DecodedDatagram::Kind::Ack)
                        acknowledged.insert(acknowledged.end(), decoded.ranges.begin(), decoded.ranges.end());
                    if (match(*datagram))
                        return datagram;
                }
                ::poll(nullptr, 0, 1);
            }
            return std::nullopt;
        }

        // The first frame of a data datagram whose message starts with the
        // id, and the datagram's number.
        struct Sent
        {
            // Comparing datagram numbers is how a resend of the same frame is told apart from the
            // first send.
            uint32_t datagram = 0;
            Frame frame;
        };
        std::optional<Sent> AwaitMessage(uint8_t id)
        {
            std::optional<Sent> found;
            Await([&](const Bytes& datagram) {
                DecodedDatagram decoded = DecodeFrames(datagram.data(), datagram.size());
                // Only the first frame of a data datagram is checked; later frames in the same
                // datagram are not looked at.
                if (decoded.kind != DecodedDatagram::Kind::Data || decoded.frames.empty() ||
                    decoded.frames[0].payload.empty() || decoded.frames[0].payload[0] != id)
                    return false;
                found = Sent{decoded.number, decoded.frames[0]};
                return true;
            });
            return found;
        }

        // Datagrams are numbered from 0 in the order they are sent. The ack check later expects
        // exactly the numbers 0 to 9.
        void SendFrames(const std::vector<Frame>& frames) { server.Send(EncodeFrames(m_nextDatagram++, frames)); }

        // Open connection requests and the connection request; the acceptance
        // carries the given server time.
        void Handshake(uint64_t serverTime)
        {
            ASSERT_TRUE(Await([](const Bytes& d) { return d[0] == ID_OPEN_CONNECTION_REQUEST_1; }));
            WireWriter reply1;
            // Reply 1 is the id, the magic, a u64, a zero byte and an MTU of 1400.
            reply1.U8(ID_OPEN_CONNECTION_REPLY_1).Magic().U64(0x5E5E).U8(0).U16(1400);
            server.Send(reply1.Data());
            auto request2 = Await([](const Bytes& d) { return d[0] == ID_OPEN_CONNECTION_REQUEST_2; });
            ASSERT_TRUE(request2);
            // id, magic, address (7), then the MTU the reply gave.
            EXPECT_EQ((*request2)[24] << 8 | (*request2)[25], 1400);
            WireWriter reply2;
            reply2.U8(ID_OPEN_CONNECTION_REPLY_2).Magic().U64(0x5E5E).Address("127.0.0.1", 1).U16(1400).U8(0);
            server.Send(reply2.Data());

            auto request = AwaitMessage(ID_CONNECTION_REQUEST);
            ASSERT_TRUE(request);
            EXPECT_EQ(request->frame.reliability, Reliability::reliable);
            // The connection request is the link's first reliable message, so its reliable number
            // is 0.
            EXPECT_EQ(request->frame.reliableNumber, 0u);
            // id, GUID, time, security flag, then the password.
            EXPECT_EQ(std::string(request->frame.payload.begin() + 18, request->frame.payload.end()), "secret");

            WireWriter accepted;
            // The acceptance is the link's own address, a u16 and ten more addresses, then two
            // u64s. The second u64 is the server time the link must echo.
            accepted.U8(ID_CONNECTION_REQUEST_ACCEPTED).Address("127.0.0.1", link.LocalPort()).U16(0);
            for (int i = 0; i < 10; ++i)
                accepted.Address("127.0.0.1", 0);
            accepted.U64(1).U64(serverTime);
            // This takes reliable number 0 and ordering index 0 and goes out as datagram 0.
            SendFrames({Reliable(Reliability::reliableOrdered, accepted.Data(), 0)});
        }

        Frame Reliable(Reliability reliability, Bytes payload, uint32_t orderingIndex)
        {
            Frame frame;
            frame.reliability = reliability;
            // Each frame built here takes the next reliable number, shared across the whole test,
            // so no reliable number repeats.
            frame.reliableNumber = m_nextReliable++;
            frame.orderingIndex = orderingIndex;
            frame.payload = std::move(payload);
            return frame;
        }

        ThinLink link;
        ScriptedServer server;
        std::vector<Bytes> delivered;
        std::vector<std::pair<uint32_t, uint32_t>> acknowledged;

    private:
        uint32_t m_nextDatagram = 0;
        uint32_t m_nextReliable = 0;
    };

    TEST_F(ThinLinkTest, ConnectsAcknowledgesAndDeliversInTheLibrarysOrder)
    {
        link.Connect(server.port, "secret", Clock::now());
        Handshake(0x1122334455667788);
        auto notice = AwaitMessage(ID_NEW_INCOMING_CONNECTION);
        ASSERT_TRUE(notice);
        EXPECT_EQ(link.GetState(), ThinLink::State::Connected);
        EXPECT_EQ(notice->frame.reliability, Reliability::reliableOrdered);
        EXPECT_EQ(notice->frame.orderingIndex, 0u);
        // After the two addresses and nine unused ones: the server's time.
        WireWriter serverTime;
        serverTime.U64(0x1122334455667788);
        // 1 id byte + 11 addresses of 7 bytes = offset 78. The 8 bytes from there must equal the
        // server time sent in the acceptance.
        EXPECT_EQ(Bytes(notice->frame.payload.begin() + 78, notice->frame.payload.begin() + 86), serverTime.Data());
        // The acceptance itself was handed up to the caller.
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0][0], ID_CONNECTION_REQUEST_ACCEPTED);
        delivered.clear();

        // Ordered messages out of order, one sent twice; sequenced ones of
        // the next ordering index, one older than the one before; a split
        // ordered message whose fragments come last first.
        const Frame b = Reliable(Reliability::reliableOrdered, {0x90, 'b'}, 2);
        // b holds ordering index 2 and arrives first, so the link must hold it until a, at index
        // 1, arrives. The second copy of a in the same datagram must be dropped.
        const Frame a = Reliable(Reliability::reliableOrdered, {0x90, 'a'}, 1);
        SendFrames({b});
        SendFrames({a, a});
        // Sequence 3 arrives after 5, so it is older and must be dropped. Only 5 and 6 are
        // delivered.
        for (uint32_t sequence : {5u, 3u, 6u})
        {
            Frame frame;
            frame.reliability = Reliability::unreliableSequenced;
            frame.orderingIndex = 3;
            frame.sequencingIndex = sequence;
            frame.payload = {0x91, static_cast<uint8_t>(sequence)};
            SendFrames({frame});
        }
        // The three fragments hold 3 + 3 + 2 = 8 bytes. They arrive in the order 2, 0, 1 and can
        // only be put back together once all three are in.
        const Bytes parts[] = {{0x92, 1, 2}, {3, 4, 5}, {6, 7}};
        Frame split = Reliable(Reliability::reliableOrdered, {}, 3);
        for (uint32_t index : {2u, 0u, 1u})
        {
            split.split = SplitFields{3, 7, index};
            split.payload = parts[index];
            // The last fragment ends inside its last byte.
            split.bitLength = index == 2 ? 13 : 0;
            SendFrames({split});
            // Each fragment needs its own reliable number; Reliable assigned only the first.
            ++split.reliableNumber;
        }
        // A ping, answered with its time.
        Frame ping;
        // The pong must carry this u64 back at payload bytes 1 to 8.
        ping.payload = WireWriter().U8(ID_CONNECTED_PING).U64(0xABCDEF).Data();
        SendFrames({ping});

        auto pong = AwaitMessage(ID_CONNECTED_PONG);
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->frame.reliability, Reliability::unreliable);
        EXPECT_EQ(Bytes(pong->frame.payload.begin() + 1, pong->frame.payload.begin() + 9), WireWriter().U64(0xABCDEF).Data());
        // Every data datagram (0 to 9) acknowledged.
        const auto acknowledgedCount = [&] {
            // Datagrams 0 to 9 are the acceptance, b, the pair of a, three sequenced frames, three
            // fragments and the ping. Ranges are inclusive, and numbers above 9 are ignored.
            std::vector<bool> seen(10, false);
            for (const auto& [min, max] : acknowledged)
            {
                for (uint32_t number = min; number <= max && number < seen.size(); ++number)
                    seen[number] = true;
            }
            return std::count(seen.begin(), seen.end(), true);
        };
        // Waits until five messages are delivered and all ten datagrams are acknowledged, or until
        // the 5 s deadline in Await runs out.
        Await([](const Bytes&) { return false; }, [&] { return delivered.size() >= 5 && acknowledgedCount() == 10; });
        const std::vector<Bytes> expected = {
            {0x90, 'a'}, {0x90, 'b'}, {0x91, 5}, {0x91, 6}, {0x92, 1, 2, 3, 4, 5, 6, 7}};
        EXPECT_EQ(delivered, expected);
        EXPECT_EQ(acknowledgedCount(), 10) << ::testing::PrintToString(acknowledged);
    }

    TEST_F(ThinLinkTest, UnacknowledgedReliableMessagesGoAgainUnderANewDatagramNumber)
    {
        link.Connect(server.port, "secret", Clock::now());
        Handshake(7);
        // The server never acknowledges, so the link must send the notice again. The resend uses a
        // later datagram number but the same reliable number and payload.
        auto first = AwaitMessage(ID_NEW_INCOMING_CONNECTION);
        ASSERT_TRUE(first);
        auto again = AwaitMessage(ID_NEW_INCOMING_CONNECTION);
        ASSERT_TRUE(again) << "never resent";
        EXPECT_GT(again->datagram, first->datagram);
        EXPECT_EQ(again->frame.reliableNumber, first->frame.reliableNumber);
        EXPECT_EQ(again->frame.payload, first->frame.payload);
    }

    TEST_F(ThinLinkTest, RefusalsBeforeTheConnectionComeAsTheLibrarysIds)
    {
        link.Connect(server.port, "", Clock::now());
        ASSERT_TRUE(Await([](const Bytes& d) { return d[0] == ID_OPEN_CONNECTION_REQUEST_1; }));
        // The refusal is the id, the magic and a u64. The link hands up only the id byte and
        // closes.
        server.Send(WireWriter().U8(ID_NO_FREE_INCOMING_CONNECTIONS).Magic().U64(1).Data());
        Await([](const Bytes&) { return false; }, [&] { return !delivered.empty(); });
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], Bytes{ID_NO_FREE_INCOMING_CONNECTIONS});
        EXPECT_EQ(link.GetState(), ThinLink::State::Closed);
    }
}
