// The real server binary against clients that abuse the network library: one
// that sends every message id there is, one that stops acknowledging, one
// that stops reading while the others play on, one whose stray messages come
// before its connection request, and clients that join through a lossy link
// from one address.
#include "lib/JoinClient.h"
#include "lib/LossyRelay.h"
#include "lib/RawRakNetClient.h"
#include "lib/RpcClient.h"
#include "support/LoopbackServer.h"
#include "support/ServerProcess.h"

#include "net/RpcIds.h"

#include "MessageIdentifiers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using vesk::test::PollUntil;
    using vesk::tools::RawMessage;
    using vesk::tools::RawRakNetClient;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;
    using Bytes = std::vector<uint8_t>;
    using Clock = std::chrono::steady_clock;

    // A call of an RPC id nobody registered: its error report (73) comes back
    // after everything sent before it on the channel has been handled.
    const Bytes BadCall{0x4A, 0x00, 0x40, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0};

    // The report on BadCall itself, among those on other malformed calls.
    bool IsBadCallReport(const ReceivedMessage& message) { return message.id == 73 && message.rpcId == 0x12345678; }

    // Frames of the join road sent through the raw client, each as a
    // reliable message of its own.
    class RawSender : public vesk::tools::MessageSender
    {
    public:
        explicit RawSender(RawRakNetClient& link) : link_(link) {}
        bool SendRaw(const RakNet::BitStream& message, PacketReliability) override
        {
            RawMessage raw;
            raw.payload.assign(message.GetData(), message.GetData() + message.GetNumberOfBytesUsed());
            raw.bitLength = static_cast<uint16_t>(message.GetNumberOfBitsUsed());
            link_.Send(raw);
            return true;
        }

    private:
        RawRakNetClient& link_;
    };

    class PeerHostileClients : public vesk::test::LoopbackServerTest
    {
    protected:
        // A raw client that joined as `name` and has read (and acknowledged)
        // everything up to its init packet; its player id.
        std::unique_ptr<RawRakNetClient> JoinRaw(const std::string& name, uint64_t steamId, uint32_t& playerId)
        {
            auto link = std::make_unique<RawRakNetClient>(port);
            const auto deadline = Clock::now() + 20s;
            EXPECT_TRUE(link->Connect(deadline)) << server->Output();
            RawSender sender(*link);
            vesk::tools::SendRequestJoin(sender, vesk::tools::MakeJoinRequest(name, steamId));
            while (Clock::now() < deadline)
            {
                for (const Bytes& message : link->Receive(deadline))
                {
                    const ReceivedMessage decoded = RpcClient::Decode(message.data(), message.size());
                    if (const auto init = vesk::tools::ReadInit(decoded))
                    {
                        playerId = init->id;
                        return link;
                    }
                }
            }
            ADD_FAILURE() << "no init packet for " << name << "\n" << server->Output();
            return link;
        }

        // Waits for the quit of the player among what the client receives.
        bool SeesQuit(RpcClient& client, uint32_t playerId, std::chrono::milliseconds timeout)
        {
            return client
                .WaitFor(
                    [&](const ReceivedMessage& m) {
                        const std::optional<uint32_t> quit = vesk::tools::ReadPlayerQuit(m);
                        return quit && *quit == playerId;
                    },
                    timeout)
                .has_value();
        }
    };

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Freed memory waits in AddressSanitizer's quarantine and the thread
    // checker keeps shadow memory: the resident size tells nothing there, and
    // LeakSanitizer fails the server's exit instead. One message each will do.
    constexpr bool MeasuresMemory = false;
#else
    constexpr bool MeasuresMemory = true;
#endif

    // Every message id, reliable from a connected client that never joined,
    // whatever the peer or the game makes of it, is freed once handled.
    TEST_F(PeerHostileClients, EveryMessageIdAtEveryLengthIsFreed)
    {
        Start();
        std::unique_ptr<RpcClient> client = Connect();
        // The server closes a connection that has not joined within 30 s: on
        // a busy machine the rounds below take longer, so they go on over a
        // fresh connection now and then, each one's messages handled first.
        Clock::time_point connectedAt = Clock::now();
        auto freshen = [&] {
            if (Clock::now() - connectedAt < 10s)
                return;
            client.reset();
            client = Connect();
            connectedAt = Clock::now();
        };
        auto send = [&](uint8_t id, size_t length) {
            Bytes message(length, static_cast<uint8_t>(0xA5 ^ length));
            message[0] = id;
            return client->SendRaw(message);
        };
        // Acknowledged: the server's peer has taken every message in; the
        // error report: the game has handled every one before it.
        auto handled = [&] {
            return PollUntil([&] { return client->SendsAcknowledged(); }, 60s) && client->SendRaw(BadCall) &&
                client->WaitFor(IsBadCallReport, 30s).has_value();
        };

        // Lengths around the library's own checks (a byte, a time, its
        // handshake messages, a datagram) and split messages.
        const size_t lengths[] = {1, 2, 9, 17, 33, 300, 1400, 5000, 20000};
        for (int id = 0; id < 256; ++id)
        {
            // The disconnection notice ends the connection, as it should.
            if (id == ID_DISCONNECTION_NOTIFICATION)
                continue;
            for (size_t length : lengths)
                ASSERT_TRUE(send(static_cast<uint8_t>(id), length));
            if (id % 32 == 31)
            {
                ASSERT_TRUE(handled()) << "the connection ended";
                freshen();
            }
        }
        ASSERT_TRUE(handled()) << "the connection ended";

        // Then the ids that take a path of their own, in the peer (those
        // below the time stamp and the send receipts) or in the game (its
        // sync, RPC and error-report messages), each in bulk: a path that
        // keeps its messages grows the server by their size. Every other id
        // takes the peer's and the game's common path, which 200 and 255 stand
        // for.
        std::vector<uint8_t> ids;
        for (int id = 0; id < ID_TIMESTAMP; ++id)
        {
            if (id != ID_DISCONNECTION_NOTIFICATION)
                ids.push_back(static_cast<uint8_t>(id));
        }
        for (uint8_t id : {27, 73, 74, 134, 135, 136, 137, 138, 200, 255})
            ids.push_back(id);
        constexpr size_t Size = 2 << 20;
        constexpr int Messages = MeasuresMemory ? 4 : 1;
        // A first bulk round brings the allocator to its working size, on the
        // common path and on the RPC layer's, whose buffers grow once to the
        // largest call.
        for (uint8_t id : {200, 74})
        {
            for (int i = 0; i < Messages; ++i)
                ASSERT_TRUE(send(id, Size));
        }
        ASSERT_TRUE(handled());
        for (uint8_t id : ids)
        {
            SCOPED_TRACE("id " + std::to_string(id));
            freshen();
            const long before = server->ResidentKilobytes();
            for (int i = 0; i < Messages; ++i)
                ASSERT_TRUE(send(id, Size));
            ASSERT_TRUE(handled()) << "the connection ended";
            if (MeasuresMemory)
            {
                const long grown = server->ResidentKilobytes() - before;
                EXPECT_LT(grown, static_cast<long>(Messages * Size / 1024 / 2)) << grown << " kB";
            }
        }
        EXPECT_TRUE(client->IsConnected());
    }

    // A client that goes on sending a datagram every 200 ms but acknowledges
    // nothing the server sends is dropped once it acknowledged nothing for
    // the timeout while the server kept sending; its player leaves as with
    // any lost connection.
    TEST_F(PeerHostileClients, ClientThatStopsAcknowledgingIsTimedOut)
    {
        Start("Server.Timeout = 2000");
        uint32_t stalledId = 0;
        std::unique_ptr<RawRakNetClient> stalled = JoinRaw("stalled", 76561197960287931ull, stalledId);
        std::unique_ptr<RpcClient> watcher = Join("watcher", 76561197960287932ull);

        // The library's own lost-connection probe: dropped by the peer, it
        // still counts as a datagram from the client.
        const RawMessage keepAlive{Bytes{ID_DETECT_LOST_CONNECTIONS}};
        bool left = false;
        const auto deadline = Clock::now() + 20s;
        while (!left && Clock::now() < deadline)
        {
            stalled->Send(keepAlive);
            std::this_thread::sleep_for(200ms);
            left = Count("stalled left the server (127.0.0.1)") > 0;
        }
        EXPECT_TRUE(left) << server->Output();
        EXPECT_TRUE(SeesQuit(*watcher, stalledId, 10s));
        EXPECT_TRUE(watcher->IsConnected());
    }

    // The acceptance's first copy is lost, and so is the client's
    // acknowledgement of its second: it stays unacknowledged for longer than
    // the timeout. (The client does acknowledge what asks it to show that it
    // receives, before the acceptance.) The client's reply to it, and its
    // acknowledgements of all that comes after, show that it arrived and that
    // the client receives: the player stays while its client goes on.
    TEST_F(PeerHostileClients, APlayerWhoseAcceptanceIsAcknowledgedLateStays)
    {
        Start("Server.Timeout = 3000");
        RawRakNetClient link(port);
        const auto deadline = Clock::now() + 30s;
        ASSERT_TRUE(link.Open(deadline));
        link.RequestConnection();
        Bytes accepted;
        for (int copies = 0; copies < 2;)
        {
            const std::optional<vesk::tools::DecodedDatagram> datagram = link.ReceiveDatagram(deadline);
            ASSERT_TRUE(datagram) << "copy " << copies + 1 << " of the acceptance never came\n" << server->Output();
            bool acceptance = false;
            for (const vesk::tools::Frame& frame : datagram->frames)
            {
                if (!frame.payload.empty() && frame.payload[0] == ID_CONNECTION_REQUEST_ACCEPTED)
                {
                    accepted = frame.payload;
                    acceptance = true;
                    ++copies;
                }
            }
            if (!acceptance && datagram->kind == vesk::tools::DecodedDatagram::Kind::Data)
                link.SendDatagram(vesk::tools::EncodeAck({datagram->number}));
        }
        ASSERT_TRUE(link.ReplyToAcceptance(accepted));
        RawSender sender(link);
        vesk::tools::SendRequestJoin(sender, vesk::tools::MakeJoinRequest("late", 76561197960287933ull));

        // Everything from now on is acknowledged, and a datagram goes out
        // every 200 ms, for three timeouts after the join.
        const RawMessage keepAlive{Bytes{ID_DETECT_LOST_CONNECTIONS}};
        std::optional<Clock::time_point> joined;
        while (Clock::now() < (joined ? *joined + 9s : deadline))
        {
            for (const Bytes& message : link.Receive(Clock::now() + 200ms))
            {
                if (!joined && vesk::tools::ReadInit(RpcClient::Decode(message.data(), message.size())))
                    joined = Clock::now();
            }
            link.Send(keepAlive);
        }
        ASSERT_TRUE(joined) << "no init packet\n" << server->Output();
        EXPECT_EQ(Count("late left the server"), 0u) << server->Output();
        // And the server still answers it.
        link.Send(RawMessage{BadCall});
        bool answered = false;
        const auto answerBy = Clock::now() + 10s;
        while (!answered && Clock::now() < answerBy)
        {
            for (const Bytes& message : link.Receive(answerBy))
                answered = answered || IsBadCallReport(RpcClient::Decode(message.data(), message.size()));
        }
        EXPECT_TRUE(answered) << server->Output();
    }

    // A module that, once asked in chat, sends the player named "stalled" a
    // long chat line four times a tick for as long as it is there.
    const char* const FloodModule = R"(
local target = nil
local flooding = false
local line = string.rep('x', 60000)
Events:Subscribe('PlayerJoin', function(args)
    if args.player:GetName() == 'stalled' then target = args.player end
end)
Events:Subscribe('PlayerChat', function(args)
    if args.text == 'flood' and target ~= nil then flooding = true end
    return false
end)
Events:Subscribe('PostTick', function()
    if flooding and IsValid(target) then
        for i = 1, 4 do Chat:Send(target, line, Color(1, 2, 3)) end
    end
end)
)";

    // A client that stops reading (and acknowledging) while it is sent much
    // is dropped once more waits to be sent to it than a connection may
    // hold, long before its timeout, with a log line; its player leaves.
    TEST_F(PeerHostileClients, ClientThatStopsReadingIsDroppedPastTheQueueBound)
    {
        dir.WriteFile("scripts/flood/server/main.lua", FloodModule);
        Start("Server.Timeout = 600000");
        uint32_t stalledId = 0;
        std::unique_ptr<RawRakNetClient> stalled = JoinRaw("stalled", 76561197960287931ull, stalledId);
        std::unique_ptr<RpcClient> watcher = Join("watcher", 76561197960287932ull);
        ASSERT_TRUE(vesk::tools::SendChat(*watcher, "flood"));

        const std::string dropped =
            "[warn ] | Dropped 127.0.0.1:" + std::to_string(stalled->LocalPort()) + ": more than 33554432 bytes or " +
            "131072 messages waited to be sent to it";
        ASSERT_TRUE(server->WaitForOutput(dropped, 60s)) << server->Output();
        EXPECT_TRUE(server->WaitForOutput("stalled left the server (127.0.0.1)", 10s)) << server->Output();
        EXPECT_TRUE(SeesQuit(*watcher, stalledId, 30s));
        EXPECT_TRUE(watcher->IsConnected());
    }

    // Behind one address (a NAT), one client's stray message before its
    // connection request, as a late resend of an earlier connection arrives,
    // costs the others nothing: it is dropped, and that client's handshake
    // still finishes. Through a link that loses 30 % of the datagrams each
    // way, several clients at that address then join, and one leaves and
    // joins again, over and over.
    TEST_F(PeerHostileClients, ClientsBehindOneAddressJoinThroughLossDespiteStrays)
    {
        // A short timeout, so that a client that left through the loss
        // without its notice getting through is soon gone.
        Start("Server.Timeout = 3000");
        RawRakNetClient straying(port);
        const auto handshake = Clock::now() + 20s;
        ASSERT_TRUE(straying.Open(handshake));
        straying.Send(RawMessage{Bytes{ID_CONNECTED_PING, 0, 0, 0, 0, 0, 0, 0, 1}});
        ASSERT_TRUE(straying.Connect(handshake)) << server->Output();
        EXPECT_TRUE(PollUntil([&] { return Count("Connection accepted") == 1; })) << server->Output();

        vesk::tools::LossyRelay relay(port, 0.3, 20261215);
        // Joins through the relay. A connection attempt the loss defeats is
        // made again from a new port, as a game client that starts over does;
        // a refusal is final, and so is a join that gets no init packet. The
        // joined client, or none.
        std::string outcome;
        auto join = [&](const std::string& name, uint64_t steamId) -> std::unique_ptr<RpcClient> {
            const auto deadline = Clock::now() + 60s;
            outcome = "no connection";
            while (Clock::now() < deadline)
            {
                auto client = std::make_unique<RpcClient>();
                const uint8_t answer = client->Connect("127.0.0.1", relay.Port(), "", 10s);
                if (answer == ID_CONNECTION_BANNED)
                {
                    outcome = "banned";
                    return nullptr;
                }
                if (answer != ID_CONNECTION_REQUEST_ACCEPTED)
                    continue;
                vesk::tools::SendRequestJoin(*client, vesk::tools::MakeJoinRequest(name, steamId));
                if (client->WaitFor([](const ReceivedMessage& m) { return vesk::tools::ReadInit(m).has_value(); },
                        30s))
                    return client;
                outcome = "no init packet";
                return nullptr;
            }
            return nullptr;
        };

        std::vector<std::unique_ptr<RpcClient>> clients;
        for (int i = 0; i < 4; ++i)
        {
            clients.push_back(join("lossy" + std::to_string(i), 76561197960287940ull + i));
            EXPECT_TRUE(clients.back()) << "client " << i << ": " << outcome << "\n" << server->Output();
        }
        for (int cycle = 0; cycle < 3; ++cycle)
        {
            std::unique_ptr<RpcClient> again = join("again", 76561197960287950ull);
            ASSERT_TRUE(again) << "cycle " << cycle << ": " << outcome << "\n" << server->Output();
            again->Disconnect();
            again.reset();
            EXPECT_TRUE(PollUntil([&] { return Count("again left the server") == static_cast<size_t>(cycle + 1); },
                30s))
                << server->Output();
        }
        // Nobody was dropped while its client went on: the players of the
        // first joins are all still there.
        for (size_t i = 0; i < clients.size(); ++i)
        {
            const std::string name = "lossy" + std::to_string(i);
            EXPECT_EQ(Count(name + " left the server"), 0u) << server->Output();
            EXPECT_TRUE(clients[i] && clients[i]->IsConnected()) << name;
        }
        EXPECT_EQ(Count("again joined the server"), 3u) << server->Output();
        EXPECT_GT(relay.Lost(), 0u);
    }
}
