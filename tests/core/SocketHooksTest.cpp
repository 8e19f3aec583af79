/*
 * Tests the hooks that look at UDP datagrams before the game's transport sees them.
 * PatchPlatformReply is checked on hand-built reply buffers. ForwardSteamQueryPacket and
 * RouteGameDatagram run over two loopback sockets, with a RecordingSteamApi that logs each call as
 * text and hands out queued outgoing packets. IncomingDatagramHook gets RakNet receive structs
 * while PublishServer sets or clears the server it consults. In these tests the first two return
 * true when the platform took the datagram. IncomingDatagramHook returns true when it hands the
 * datagram on, and otherwise releases it through the socket's event handler.
 */
#include "core/GS4QueryServer.h"
#include "core/Process.h"
#include "core/Server.h"
#include "core/SocketHooks.h"
#include "support/InProcessServer.h"
#include "support/RecordingSteamApi.h"

#include "RakNetSocket2.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>

using namespace std::string_literals;
#include <string>
#include <vector>

using namespace vesk;

namespace
{
    // Each int is narrowed to char, so lists can hold 0xFF bytes and embedded zeros that a string
    // literal would end on.
    std::string Bytes(std::initializer_list<int> bytes)
    {
        std::string out;
        for (int b : bytes)
            out.push_back(static_cast<char>(b));
        return out;
    }

    // One patch case: the reply as sent in, the bytes expected after patching, and a name printed
    // when the case fails.
    struct PatchCase
    {
        const char* name;
        std::string reply;
        std::string expected;
    };

    // In "counts", after "game\0" the pair 0x34 0x12 is kept, the next two bytes 7 and 9 become 0
    // and 1, and the trailing 0x64 is untouched. With one byte short, too few texts, or only zeros
    // inside the six-byte header, the reply comes back unchanged.
    TEST(PatchPlatformReply, SetsPlayerCountsAfterTheFourTexts)
    {
        // Header of six bytes, then name, map, folder and game, each ending in 0.
        const std::string texts = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11}) + "srv\0map\0dir\0game\0"s;
        const PatchCase cases[] = {
            {"counts", texts + Bytes({0x34, 0x12, 7, 9, 0x64}), texts + Bytes({0x34, 0x12, 0, 1, 0x64})},
            {"counts_at_end", texts + Bytes({0x34, 0x12, 7, 9}), texts + Bytes({0x34, 0x12, 0, 1})},
            {"one_byte_short", texts + Bytes({0x34, 0x12, 7}), texts + Bytes({0x34, 0x12, 7})},
            {"three_texts", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11}) + "a\0b\0c\0xxxxx"s,
             Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11}) + "a\0b\0c\0xxxxx"s},
            {"zeros_in_header_do_not_count", Bytes({0, 0, 0, 0, 0, 0, 'x', 0, 1, 2, 3, 4}),
             Bytes({0, 0, 0, 0, 0, 0, 'x', 0, 1, 2, 3, 4})},
            {"six_bytes", Bytes({0, 0, 0, 0, 0, 0}), Bytes({0, 0, 0, 0, 0, 0})},
        };
        for (const auto& c : cases)
        {
            // The function patches in place, so each case works on a copy and c.reply stays as the
            // input.
            std::string reply = c.reply;
            PatchPlatformReply(reinterpret_cast<uint8_t*>(reply.data()), static_cast<int>(reply.size()));
            EXPECT_EQ(reply, c.expected) << c.name;
        }
    }

    // Two loopback sockets: the game socket the hook replies from, and a peer.
    class SocketHooksTest : public ::testing::Test
    {
    protected:
        // Both sockets bind to loopback on ports the kernel picks, so parallel runs do not
        // collide; the peer's address is kept for replies.
        void SetUp() override
        {
            game = Bind();
            peer = Bind();
            peerAddress = AddressOf(peer);
        }

        void TearDown() override
        {
            close(game);
            close(peer);
        }

        static int Bind()
        {
            // Port 0 in the zeroed address lets the kernel choose a free port.
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            return fd;
        }

        static sockaddr_in AddressOf(int fd)
        {
            // Reads back the address bind chose, port included, in network byte order as the hooks
            // take it.
            sockaddr_in address{};
            socklen_t length = sizeof(address);
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            return address;
        }

        // Waits up to timeoutMs for one datagram and returns nullopt on timeout, so a missing
        // reply fails the comparison instead of blocking. Datagrams over 4096 bytes come back cut.
        std::optional<std::string> ReceiveAtPeer(int timeoutMs = 2000)
        {
            pollfd wait{peer, POLLIN, 0};
            if (poll(&wait, 1, timeoutMs) != 1)
                return std::nullopt;
            char buffer[4096];
            const ssize_t n = recv(peer, buffer, sizeof(buffer), 0);
            return std::string(buffer, static_cast<size_t>(n));
        }

        bool Forward(const std::string& datagram)
        {
            // Sends the datagram as though it had arrived from the peer, so any reply lands where
            // ReceiveAtPeer reads.
            return ForwardSteamQueryPacket(game, reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(),
                                           peerAddress, platform);
        }

        int game = -1;
        int peer = -1;
        sockaddr_in peerAddress{};
        // Records every call as text and serves packets queued with QueueOutgoingPacket.
        test::RecordingSteamApi platform;
    };

    TEST_F(SocketHooksTest, OnlyDatagramsStartingWithFourFFBytesReachThePlatform)
    {
        // Too short, wrong fourth byte, a query that starts FE FD, and empty: none of them may
        // reach the platform.
        for (const std::string& datagram : {Bytes({0xFF, 0xFF, 0xFF}), Bytes({0xFF, 0xFF, 0xFF, 0xFE, 0x54}),
                                            Bytes({0xFE, 0xFD, 0x09, 0, 0, 0, 1}), std::string()})
            EXPECT_FALSE(Forward(datagram));
        EXPECT_TRUE(platform.Calls().empty());
    }

    TEST_F(SocketHooksTest, RefusedDatagramGoesToTheTransport)
    {
        // The platform refuses the datagram, so the hook must not go on to ask for outgoing
        // packets.
        platform.takesIncomingPackets = false;
        EXPECT_FALSE(Forward(Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x54})));
        EXPECT_EQ(platform.CallsStartingWith("GetNextOutgoingPacket").size(), 0u);
    }

    TEST_F(SocketHooksTest, TakenDatagramSendsEveryPatchedReplyToTheAddressThePlatformNames)
    {
        const std::string info = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11}) + "s\0m\0d\0g\0"s +
                                 Bytes({0x34, 0x12, 5, 32, 0x64});
        // Host byte order, as the platform queue and the call log take addresses.
        const uint32_t ip = ntohl(peerAddress.sin_addr.s_addr);
        const uint16_t port = ntohs(peerAddress.sin_port);
        platform.QueueOutgoingPacket({info, ip, port});
        platform.QueueOutgoingPacket({"AB", ip, port});

        // The sender is somewhere else: replies go where the platform says.
        sockaddr_in sender = peerAddress;
        // Port 1 differs from the peer's port, so a reply that arrives at the peer proves the
        // address came from the queued packet and not from the sender.
        sender.sin_port = htons(1);
        const std::string query = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x54}) + "Source Engine Query\0"s;
        ASSERT_TRUE(ForwardSteamQueryPacket(game, reinterpret_cast<const uint8_t*>(query.data()), query.size(), sender,
                                            platform));

        // The call log names the datagram size, the sender's ip and the sender's port 1.
        EXPECT_EQ(platform.CallsStartingWith("HandleIncomingPacket"),
                  std::vector<std::string>{"HandleIncomingPacket(" + std::to_string(query.size()) + ", " +
                                           std::to_string(ip) + ", 1)"});
        // Counts 5 and 32 in the first queued reply arrive patched to 0 and 1; the second reply
        // "AB" is too short to patch and arrives as queued.
        EXPECT_EQ(ReceiveAtPeer(), Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x49, 0x11}) + "s\0m\0d\0g\0"s +
                                       Bytes({0x34, 0x12, 0, 1, 0x64}));
        EXPECT_EQ(ReceiveAtPeer(), "AB");
        // Three calls for two queued packets: one per packet and a last that finds the queue empty
        // and ends the loop.
        EXPECT_EQ(platform.CallsStartingWith("GetNextOutgoingPacket").size(), 3u);
    }

    TEST_F(SocketHooksTest, QueryResponderSeesEveryDatagramAndGameDatagramsPassOn)
    {
        // A responder built with empty server info and a callback that returns zero.
        GS4QueryServer query([] { return QueryServerInfo{}; }, [] { return int64_t(0); });
        const std::string challenge = Bytes({0xFE, 0xFD, 0x09, 0, 0, 0, 7});
        // The FE FD challenge is answered by the responder directly to the peer, yet the call
        // still returns false.
        EXPECT_FALSE(RouteGameDatagram(game, reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size(),
                                       peerAddress, &query, &platform));
        const auto reply = ReceiveAtPeer();
        ASSERT_TRUE(reply);
        // The answer starts with type 0x09 and echoes the four session bytes 0 0 0 7.
        EXPECT_EQ(reply->substr(0, 5), Bytes({0x09, 0, 0, 0, 7}));
        // The responder answers on its own; the platform is never asked.
        EXPECT_TRUE(platform.Calls().empty());

        // This local string shadows the member socket, hence this->game in the calls below.
        const std::string game = Bytes({0x84, 0x00, 0x00, 0x00, 0x40});
        EXPECT_FALSE(RouteGameDatagram(this->game, reinterpret_cast<const uint8_t*>(game.data()), game.size(),
                                       peerAddress, &query, &platform));
        // With neither a responder nor a platform, a game datagram also passes on.
        EXPECT_FALSE(RouteGameDatagram(this->game, reinterpret_cast<const uint8_t*>(game.data()), game.size(),
                                       peerAddress, nullptr, nullptr));
    }

    TEST_F(SocketHooksTest, PlatformDatagramIsConsumedOnlyWhileThereIsAPlatform)
    {
        const std::string query = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x54});
        const auto* data = reinterpret_cast<const uint8_t*>(query.data());
        // With a platform the FF FF FF FF query is consumed; without one it passes on to the game.
        EXPECT_TRUE(RouteGameDatagram(game, data, query.size(), peerAddress, nullptr, &platform));
        EXPECT_FALSE(RouteGameDatagram(game, data, query.size(), peerAddress, nullptr, nullptr));
    }
}

namespace
{
    // The hook as the network peer calls it: a received datagram of a real
    // socket whose event handler owns the datagram's memory.
    class IncomingDatagramHookTest : public ::testing::Test
    {
    protected:
        // Counts each datagram the hook releases through the handler, so tests can tell a consumed
        // datagram from one handed back.
        struct Handler : RakNet::RNS2EventHandler
        {
            void OnRNS2Recv(RakNet::RNS2RecvStruct*) override {}
            void DeallocRNS2RecvStruct(RakNet::RNS2RecvStruct* datagram, const char*, unsigned int) override
            {
                ++freed;
                delete datagram;
            }
            RakNet::RNS2RecvStruct* AllocRNS2RecvStruct(const char*, unsigned int) override
            {
                return new RakNet::RNS2RecvStruct;
            }
            int freed = 0;
        };

        void SetUp() override
        {
            // AllocRNS2 returns the base type; Bind is called through RNS2_Berkley, the type the
            // cast takes the socket to be.
            socket = RakNet::RakNetSocket2Allocator::AllocRNS2();
            RakNet::RNS2_BerkleyBindParameters bind = {};
            bind.port = 0;
            bind.hostAddress = const_cast<char*>("127.0.0.1");
            bind.addressFamily = AF_INET;
            bind.type = SOCK_DGRAM;
            ASSERT_EQ(static_cast<RakNet::RNS2_Berkley*>(socket)->Bind(&bind, __FILE__, __LINE__),
                      RakNet::BR_SUCCESS);
            // The hook releases consumed datagrams through this handler, so it must be set before
            // any Hook call.
            socket->SetRecvEventHandler(&handler);
        }

        void TearDown() override
        {
            // Clears the published server so the next test starts with none.
            PublishServer({});
            RakNet::RakNetSocket2Allocator::DeallocRNS2(socket);
        }

        // True when the hook hands the datagram on; then it is still ours.
        bool Hook(const std::string& bytes)
        {
            // Heap allocated because the hook may delete it through the handler; on true the test
            // deletes it itself.
            auto* datagram = new RakNet::RNS2RecvStruct;
            std::memcpy(datagram->data, bytes.data(), bytes.size());
            datagram->bytesRead = static_cast<int>(bytes.size());
            datagram->socket = socket;
            datagram->systemAddress.FromStringExplicitPort("127.0.0.1", 5000);
            // On false the handler has already deleted the struct, which shows in freed.
            const bool passed = IncomingDatagramHook(datagram);
            if (passed)
                delete datagram;
            return passed;
        }

        Handler handler;
        RakNet::RakNetSocket2* socket = nullptr;
        const std::string platformQuery = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x54}) + "Source Engine Query\0"s;
        const std::string gameDatagram = Bytes({0x84, 0x00, 0x00, 0x00, 0x40, 0x00, 0x90});
    };

    TEST_F(IncomingDatagramHookTest, BeforeTheServerExistsEveryDatagramPasses)
    {
        // With no server published, both datagrams pass and nothing is freed.
        PublishServer({});
        EXPECT_TRUE(Hook(platformQuery));
        EXPECT_TRUE(Hook(gameDatagram));
        EXPECT_EQ(handler.freed, 0);
    }

    TEST_F(IncomingDatagramHookTest, DatagramThePlatformTakesIsFreedAndNotPassedOn)
    {
        test::InProcessServer server;
        // The test owns the server; the published reference must not free it.
        const std::shared_ptr<Server> published(&server.GetServer(), [](Server*) {});
        PublishServer(published);

        // The query is consumed: the handler frees it once and the server's platform logs one
        // HandleIncomingPacket.
        EXPECT_FALSE(Hook(platformQuery));
        EXPECT_EQ(handler.freed, 1);
        EXPECT_EQ(server.Steam().CallsStartingWith("HandleIncomingPacket").size(), 1u);

        EXPECT_TRUE(Hook(gameDatagram));
        server.Steam().takesIncomingPackets = false;
        // Once the platform refuses, the same query passes on and freed stays at 1.
        EXPECT_TRUE(Hook(platformQuery));
        EXPECT_EQ(handler.freed, 1);
    }
}
