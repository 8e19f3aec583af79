// The real server binary over loopback with the test client: RPC error
// reports, unknown messages, sync-rate broadcasts, the password and start-up
// failure on a taken port.
#include "lib/RpcClient.h"
#include "support/LoopbackServer.h"
#include "support/ServerProcess.h"

#include "net/RpcIds.h"

#include "MessageIdentifiers.h"
#include "RakNetStatistics.h"
#include "RakPeerInterface.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using vesk::test::LoopbackConfig;
    using vesk::test::PollUntil;
    using vesk::test::ServerProcess;
    using vesk::test::TempDir;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;
    using Bytes = std::vector<uint8_t>;

    bool IsErrorReport(const ReceivedMessage& message) { return message.id == 73; }

    class NetGameProcess : public vesk::test::LoopbackServerTest
    {
    protected:

        // The sync-rate broadcasts that reach the client while the server
        // reads the rates twice more (config functions log their reads in
        // reads.txt). A bad call then marks the end: its error report comes
        // after anything sent before it.
        int BroadcastsOverTwoRefreshes(RpcClient& client)
        {
            const size_t reads = dir.ReadFile("reads.txt").size();
            EXPECT_TRUE(PollUntil([&] { return dir.ReadFile("reads.txt").size() >= reads + 2 * 5; }));
            client.SendRaw(Bytes{0x4A, 0x00, 0x40, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0});
            int broadcasts = 0;
            EXPECT_TRUE(client.WaitFor(
                [&](const ReceivedMessage& message) {
                    broadcasts += message.IsRpc(vesk::rpcs::SyncRatesRpc) ? 1 : 0;
                    return IsErrorReport(message);
                },
                10s));
            return broadcasts;
        }

    };

    TEST_F(NetGameProcess, BadCallsAreAnsweredWithTheirErrorCode)
    {
        Start();
        auto client = Connect();
        struct Case
        {
            const char* name;
            Bytes frame;
            uint8_t code;
            uint32_t rpcId;
        };
        const Case cases[] = {
            // The id 5 names no object; the RPC id was not read yet.
            {"unknown network id", {0x4A, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0xC0, 0x3B, 0x23, 0x10, 0xF2, 0, 0, 0, 0},
                1, 0},
            {"unknown rpc id", {0x4A, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}, 3,
                0x12345678},
            {"signal", {0x4A, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x3C, 0x16, 0x60, 0xBE, 0, 0, 0, 0}, 3,
                0x3C1660BE},
            {"no network id", {0x4A, 0x00, 0x40, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}, 3, 0x12345678},
            // The join request is a member of the network game: it needs id 0.
            {"member call without network id", {0x4A, 0x00, 0x40, 0x3C, 0x16, 0x60, 0xBE, 0, 0, 0, 0}, 5,
                0x3C1660BE},
            {"cut short", {0x4A, 0x01}, 3, 0},
            {"bit count past the end", {0x4A, 0x01, 0x40, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 3,
                0x12345678},
            {"time stamp prefix",
                {0x1B, 0, 0, 0, 0, 0, 0, 0, 1, 0x4A, 0x00, 0x40, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0}, 3, 0x12345678},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(client->SendRaw(c.frame));
            const std::optional<ReceivedMessage> report = client->WaitFor(IsErrorReport, 10s);
            ASSERT_TRUE(report);
            EXPECT_EQ(report->errorCode, c.code);
            EXPECT_EQ(report->rpcId, c.rpcId);
            EXPECT_EQ(report->data.size(), 6u);
        }
        EXPECT_TRUE(client->IsConnected());
    }

    TEST_F(NetGameProcess, UnknownMessageIsLoggedWithItsSender)
    {
        Start();
        auto client = Connect();
        ASSERT_TRUE(client->SendRaw(Bytes{200, 1, 2, 3}));
        const std::string expected = "[warn ] | Unhandled packet 200 from 127.0.0.1:" +
            std::to_string(client->GetBoundAddress().GetPort());
        EXPECT_TRUE(server->WaitForOutput(expected)) << server->Output();
    }

    // The on-foot rate is what onfoot.txt says, else the default; every read
    // leaves a line in reads.txt.
    const char* const OnFootFromFile = R"(
SyncRates = { OnFoot = function()
    local log = io.open("reads.txt", "a") log:write("read\n") log:close()
    local file = io.open("onfoot.txt", "r")
    if file == nil then return 120 end
    local value = tonumber(file:read("*a")) file:close()
    return value
end }
)";

    TEST_F(NetGameProcess, ChangedSyncRateIsBroadcastOnceAndChangingBackAgain)
    {
        Start(OnFootFromFile);
        auto client = Connect();
        dir.WriteFile("onfoot.txt", "60");
        std::optional<ReceivedMessage> rates = client->WaitForRpc(vesk::rpcs::SyncRatesRpc, 10s);
        ASSERT_TRUE(rates);
        EXPECT_EQ(rates->arguments, (Bytes{0, 0, 0, 75, 0, 0, 0, 60, 0, 0, 0x03, 0xE8, 0, 0, 0, 0xFA, 0, 0, 0x01, 0x5E}));

        ASSERT_EQ(unlink((dir.Path() + "/onfoot.txt").c_str()), 0);
        rates = client->WaitForRpc(vesk::rpcs::SyncRatesRpc, 10s);
        ASSERT_TRUE(rates);
        EXPECT_EQ(rates->arguments[7], 120);

        // Nothing more while the rate stays.
        EXPECT_EQ(BroadcastsOverTwoRefreshes(*client), 0);
    }

    TEST_F(NetGameProcess, DefaultRatesAreNeverBroadcast)
    {
        Start(R"(SyncRates = { Vehicle = 75, OnFoot = function()
            local log = io.open("reads.txt", "a") log:write("read\n") log:close()
            return 120
        end, Passenger = 1000, MountedGun = 250, StuntPosition = 350 })");
        auto client = Connect();
        EXPECT_EQ(BroadcastsOverTwoRefreshes(*client), 0);
    }

    TEST_F(NetGameProcess, PasswordRefusesClientsWithoutIt)
    {
        Start("Server.Password = 'letmein'");
        RpcClient stranger;
        EXPECT_EQ(stranger.Connect("127.0.0.1", port, "guess"), ID_INVALID_PASSWORD);
        RpcClient none;
        EXPECT_EQ(none.Connect("127.0.0.1", port), ID_INVALID_PASSWORD);
        Connect("letmein");
    }

    // A connection's repeated new-connection message (id 19, longer than the
    // handshake's own) is dropped by the peer; it must be freed as well, or a
    // client that never joins grows the server without bound.
    TEST_F(NetGameProcess, RepeatedNewConnectionMessagesLeaveMemoryFlat)
    {
        Start();
        std::unique_ptr<RpcClient> client = Connect();
        const long before = vesk::test::ResidentKilobytes(server->Pid());
        ASSERT_GT(before, 0);

        constexpr int Messages = 16;
        constexpr size_t Size = 2 << 20;
        Bytes message(Size, 0xAB);
        message[0] = ID_NEW_INCOMING_CONNECTION;
        for (int i = 0; i < Messages; ++i)
            ASSERT_TRUE(client->SendRaw(message));
        // Acknowledged means the server's peer has taken every message in.
        ASSERT_TRUE(PollUntil(
            [&] {
                RakNet::RakNetStatistics statistics;
                if (!client->GetPeer()->GetStatistics(client->GetServerAddress(), &statistics))
                    return false;
                unsigned int queued = statistics.messagesInResendBuffer;
                for (unsigned int waiting : statistics.messageInSendBuffer)
                    queued += waiting;
                return queued == 0;
            },
            60s));

        const long grown = vesk::test::ResidentKilobytes(server->Pid()) - before;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // Freed memory waits in AddressSanitizer's quarantine, and the thread
        // checker keeps shadow memory of its own: the resident size tells
        // nothing there. Under AddressSanitizer, LeakSanitizer fails the
        // server's exit instead.
        (void)grown;
#else
        EXPECT_LT(grown, static_cast<long>(Messages * Size / 1024 / 4)) << grown << " kB";
#endif
        // The connection still works.
        client->SendRaw(Bytes{0x4A, 0x00, 0x40, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0});
        EXPECT_TRUE(client->WaitFor(IsErrorReport, 10s));
    }

    TEST(NetGameProcessStart, TakenPortFailsStartUpWithTheResultName)
    {
        TempDir dir;
        const int taken = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        socklen_t length = sizeof(address);
        getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);

        dir.WriteFile("config.lua", LoopbackConfig(ntohs(address.sin_port)));
        ServerProcess server(dir.Path());
        EXPECT_TRUE(server.WaitForOutput("[error] | Unhandled exception during server startup: RakNet UDP startup "
                                         "failed: SOCKET_PORT_ALREADY_IN_USE (5)"))
            << server.Output();
        server.CloseInput();
        EXPECT_EQ(server.WaitForExit(), 1);
        close(taken);
    }
}
