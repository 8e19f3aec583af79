// The plug-in on a real peer over loopback, with the test client on the other
// end: error reports on the wire, the sender of a call, and the send
// operations' addressing.
#include "lib/RpcClient.h"

#include "net/NetworkableObject.h"
#include "net/RPC3.h"

#include "MessageIdentifiers.h"
#include "NetworkIDManager.h"
#include "RakPeerInterface.h"
#include "RakSleep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace
{
    using namespace std::chrono_literals;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;

    constexpr uint32_t DataRpc = 0x22222222;
    constexpr uint32_t NewsRpc = 0x66666666;
    constexpr uint32_t MarkerRpc = 0x77777777;

    class TestRpcs
    {
    public:
        void OnData(RakNet::BitStream& stream)
        {
            stream.Read(value);
            sender = rpc->GetLastSenderAddress();
            ++calls;
        }

        vesk::rpcs::RPC3* rpc = nullptr;
        int calls = 0;
        uint32_t value = 0;
        RakNet::SystemAddress sender;
    };

    class TestServer : public vesk::shared::NetworkableObject, public TestRpcs
    {
    };

    // A peer with the plug-in and one object under network id 0.
    class RpcLoopback : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            plugin = std::make_shared<vesk::rpcs::RPC3>();
            plugin->SetNetworkIDManager(&manager);
            // The server sends through the same plug-in that dispatches to it, so its Send calls
            // go out on this peer.
            server.SetRpc(plugin);
            server.SetNetworkID(0);
            server.SetNetworkIDManager(&manager);
            server.SetParent(static_cast<TestRpcs*>(&server));
            server.rpc = plugin.get();
            // DataRpc is a member handler on the object at id 0.
            plugin->GetRpcTable().Register(DataRpc, &TestRpcs::OnData);

            peer = RakNet::RakPeerInterface::GetInstance();
            peer->AttachPlugin(plugin.get());
            peer->SetMaximumIncomingConnections(4);
            // Port 0 lets the system choose a free port, which is read back after Startup.
            RakNet::SocketDescriptor descriptor(0, "127.0.0.1");
            ASSERT_EQ(peer->Startup(4, &descriptor, 1), RakNet::RAKNET_STARTED);
            port = peer->GetMyBoundAddress().GetPort();
        }

        void TearDown() override
        {
            // Shutdown waits up to 100 ms before the peer is destroyed.
            peer->Shutdown(100);
            RakNet::RakPeerInterface::DestroyInstance(peer);
        }

        // Runs the server's receive until the condition holds or time is up.
        bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s)
        {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            while (std::chrono::steady_clock::now() < deadline)
            {
                // Calls are dispatched and reports sent only while the server receives, so every
                // wait must keep draining packets.
                while (RakNet::Packet* packet = peer->Receive())
                {
                    if (packet->data[0] == ID_NEW_INCOMING_CONNECTION)
                        ++connections;
                    if (packet->data[0] == ID_DISCONNECTION_NOTIFICATION)
                        ++disconnections;
                    peer->DeallocatePacket(packet);
                }
                if (condition())
                    return true;
                RakSleep(1);
            }
            // One last check after the deadline, in case the condition came true during the final
            // sleep.
            return condition();
        }

        std::unique_ptr<RpcClient> Connect()
        {
            auto client = std::make_unique<RpcClient>();
            const int before = connections;
            EXPECT_EQ(client->Connect("127.0.0.1", port), ID_CONNECTION_REQUEST_ACCEPTED);
            // Waiting until the server has seen the connection makes GuidOf and addressed sends
            // work right after Connect returns.
            EXPECT_TRUE(PumpUntil([&] { return connections > before; }));
            return client;
        }

        // The client's GUID as the server knows it.
        RakNet::RakNetGUID GuidOf(const RpcClient& client)
        {
            return peer->GetGuidFromSystemAddress(client.GetBoundAddress());
        }

        // Waits for a message at the client while the server keeps receiving.
        std::optional<ReceivedMessage> Await(RpcClient& client, const std::function<bool(const ReceivedMessage&)>& match)
        {
            std::optional<ReceivedMessage> found;
            PumpUntil([&] {
                // Short client waits alternate with server pumping, because the server must keep
                // receiving for its reply to be sent.
                found = client.WaitFor(match, 5ms);
                return found.has_value();
            });
            return found;
        }

        static bool IsErrorReport(const ReceivedMessage& message) { return message.id == 73; }

        // How many calls of the id arrive before the marker call.
        int CountBeforeMarker(RpcClient& client, uint32_t rpcId)
        {
            int count = 0;
            // Counting up to a marker sent after the calls checks how many arrived without waiting
            // out a timeout for ones that should not come.
            const std::optional<ReceivedMessage> marker = client.WaitFor(
                [&](const ReceivedMessage& message) {
                    count += message.IsRpc(rpcId) ? 1 : 0;
                    return message.IsRpc(MarkerRpc);
                },
                5s);
            EXPECT_TRUE(marker.has_value());
            return count;
        }

        RakNet::NetworkIDManager manager;
        std::shared_ptr<vesk::rpcs::RPC3> plugin;
        TestServer server;
        RakNet::RakPeerInterface* peer = nullptr;
        unsigned short port = 0;
        int connections = 0;
        int disconnections = 0;
    };

    TEST_F(RpcLoopback, CallsReachTheirHandlerAndBadCallsGetAReport)
    {
        auto client = Connect();
        RakNet::BitStream arguments;
        arguments.Write(uint32_t{0xABCD0123});

        ASSERT_TRUE(client->SendRpc(DataRpc, std::nullopt, &arguments));
        std::optional<ReceivedMessage> report = Await(*client, IsErrorReport);
        ASSERT_TRUE(report);
        // Code 5 is the member-without-object report: the client sent no network id, and the
        // handler did not run.
        EXPECT_EQ(report->errorCode, 5);
        EXPECT_EQ(report->rpcId, DataRpc);
        EXPECT_EQ(server.calls, 0);

        ASSERT_TRUE(client->SendRpc(DataRpc, 0, &arguments));
        ASSERT_TRUE(PumpUntil([&] { return server.calls == 1; }));
        EXPECT_EQ(server.value, 0xABCD0123u);
        // Only the port is compared, since the client's bound address on loopback is its identity
        // here.
        EXPECT_EQ(server.sender.GetPort(), client->GetBoundAddress().GetPort());

        ASSERT_TRUE(client->SendRpc(DataRpc, 12345, &arguments));
        report = Await(*client, IsErrorReport);
        ASSERT_TRUE(report);
        // Code 1 with rpc id 0 matches the missing-object case of the dispatch test.
        EXPECT_EQ(report->errorCode, 1);
        EXPECT_EQ(report->rpcId, 0u);
    }

    TEST_F(RpcLoopback, SendsAreAddressedAsAsked)
    {
        auto first = Connect();
        auto second = Connect();
        RakNet::BitStream arguments;
        arguments.Write(uint32_t{99});

        // Unassigned exclusion: one message to each connection.
        EXPECT_TRUE(server.SendRpcToAllExcept(NewsRpc, arguments, RakNet::UNASSIGNED_RAKNET_GUID));
        EXPECT_TRUE(server.BroadcastRpc(MarkerRpc, arguments));
        EXPECT_EQ(CountBeforeMarker(*first, NewsRpc), 1);
        EXPECT_EQ(CountBeforeMarker(*second, NewsRpc), 1);

        // Excluding the first client's GUID leaves it out and still reaches the second.
        EXPECT_TRUE(server.SendRpcToAllExcept(NewsRpc, arguments, GuidOf(*first)));
        EXPECT_TRUE(server.BroadcastRpc(MarkerRpc, arguments));
        EXPECT_EQ(CountBeforeMarker(*first, NewsRpc), 0);
        EXPECT_EQ(CountBeforeMarker(*second, NewsRpc), 1);

        // A call without arguments to one client, from network id 0.
        EXPECT_TRUE(server.SendRpc(NewsRpc, GuidOf(*second)));
        const std::optional<ReceivedMessage> call = second->WaitForRpc(NewsRpc, 5s);
        ASSERT_TRUE(call);
        EXPECT_FALSE(call->hasArguments);
        EXPECT_TRUE(call->hasNetworkId);
        // Calls from the server carry its network id 0.
        EXPECT_EQ(call->networkId, 0u);

        // Broadcast arguments decode as sent.
        EXPECT_TRUE(server.BroadcastRpc(NewsRpc, arguments));
        // The first client's earlier news calls were already read up to their markers, so this
        // finds the broadcast.
        const std::optional<ReceivedMessage> news = first->WaitForRpc(NewsRpc, 5s);
        ASSERT_TRUE(news);
        EXPECT_TRUE(news->hasArguments);
        uint32_t value = 0;
        EXPECT_TRUE(news->Arguments()->Read(value));
        EXPECT_EQ(value, 99u);
    }

    TEST_F(RpcLoopback, NothingGoesToAConnectionThatHasGone)
    {
        auto client = Connect();
        const RakNet::RakNetGUID guid = GuidOf(*client);
        ASSERT_NE(guid, RakNet::UNASSIGNED_RAKNET_GUID);
        EXPECT_TRUE(server.SendRpc(NewsRpc, guid));

        client->Disconnect();
        ASSERT_TRUE(PumpUntil([&] { return disconnections == 1; }));
        // Once the connection is gone, a send to its GUID reports failure.
        EXPECT_FALSE(server.SendRpc(NewsRpc, guid));
        // Rpc id 0 with no recipient is refused.
        EXPECT_FALSE(server.SendRpc(0, RakNet::UNASSIGNED_RAKNET_GUID));
    }
}
