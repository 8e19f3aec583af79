// The real server binary against clients that abuse the network library: one
// that sends every message id there is, one whose stray messages come before
// its connection request, and clients that join through a lossy link from one
// address.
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

    class PeerHostileClients : public vesk::test::LoopbackServerTest
    {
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
        // a refusal is final. The joined client, or none.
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
                30s));
        }
        EXPECT_GT(relay.Lost(), 0u);
    }
}
