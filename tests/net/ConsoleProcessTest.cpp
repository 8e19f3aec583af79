// Operator commands typed into the real server binary, as the game clients
// over loopback receive them.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/LoopbackServer.h"

#include "net/RpcIds.h"

#include "MessageIdentifiers.h"

#include <gtest/gtest.h>

namespace
{
    using namespace std::chrono_literals;
    using vesk::test::PollUntil;
    using vesk::tools::ReceivedMessage;
    namespace tools = vesk::tools;

    class ConsoleProcess : public vesk::test::LoopbackServerTest
    {
    protected:
        static std::optional<tools::Notice> NoticeOf(tools::RpcClient& client)
        {
            auto notice =
                client.WaitFor([](const ReceivedMessage& m) { return tools::ReadNotice(m).has_value(); }, 10s);
            return notice ? tools::ReadNotice(*notice) : std::nullopt;
        }

        static bool Disconnected(tools::RpcClient& client)
        {
            return client
                .WaitFor([](const ReceivedMessage& m) { return m.id == ID_DISCONNECTION_NOTIFICATION; }, 10s)
                .has_value();
        }
    };

    TEST_F(ConsoleProcess, SayKickAndBanReachTheClients)
    {
        Start();
        auto kabob = Join("Kabob", 76561197960287930ull);
        auto abby = Join("Abby", 76561197960287931ull);

        server->WriteLine("say hello there");
        for (tools::RpcClient* client : {kabob.get(), abby.get()})
        {
            auto line = client->WaitForRpc(vesk::rpcs::ChatMessageRpc, 10s);
            ASSERT_TRUE(line.has_value()) << server->Output();
            // [u16 length][text][u32 colour]
            std::vector<uint8_t> expected{0x00, 0x15};
            for (char c : std::string("[Console] hello there"))
                expected.push_back(static_cast<uint8_t>(c));
            expected.insert(expected.end(), {0xFF, 0xFF, 0xFF, 0xFF});
            EXPECT_EQ(std::vector<uint8_t>(line->arguments.begin(), line->arguments.begin() + expected.size()),
                expected);
        }
        EXPECT_TRUE(server->WaitForOutput("[Console] hello there"));

        server->WriteLine("kick ab");
        const auto kick = NoticeOf(*abby);
        ASSERT_TRUE(kick.has_value()) << server->Output();
        EXPECT_FALSE(kick->ban);
        EXPECT_EQ(kick->reason, "");
        EXPECT_TRUE(Disconnected(*abby));
        EXPECT_TRUE(server->WaitForOutput("Kicked Abby."));
        EXPECT_TRUE(server->WaitForOutput("Abby left the server"));

        server->WriteLine("ban kab");
        const auto ban = NoticeOf(*kabob);
        ASSERT_TRUE(ban.has_value()) << server->Output();
        EXPECT_TRUE(ban->ban);
        EXPECT_TRUE(ban->flag);
        EXPECT_TRUE(Disconnected(*kabob));
        EXPECT_TRUE(server->WaitForOutput("Banned Kabob."));
        EXPECT_TRUE(PollUntil([&] { return dir.Exists("bans.txt"); }));
        EXPECT_EQ(dir.ReadFile("bans.txt"), "76561197960287930\n");

        // The banned player is refused at its next join.
        auto again = Connect();
        tools::SendRequestJoin(*again, tools::MakeJoinRequest("Kabob", 76561197960287930ull));
        const auto refusal = NoticeOf(*again);
        ASSERT_TRUE(refusal.has_value()) << server->Output();
        EXPECT_TRUE(refusal->ban);
        EXPECT_FALSE(refusal->flag);
    }
}
