// Operator commands typed into the real server binary, as the game clients
// over loopback receive them; bans made while bans.txt cannot be written.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/LoopbackServer.h"

#include "net/RpcIds.h"

#include "MessageIdentifiers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
    using namespace std::chrono_literals;
    using ::testing::HasSubstr;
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

        // Whether a join as the player is refused with the notice of a ban.
        bool RefusedAsBanned(const std::string& name, uint64_t steamId)
        {
            auto again = Connect();
            tools::SendRequestJoin(*again, tools::MakeJoinRequest(name, steamId));
            const auto refusal = NoticeOf(*again);
            return refusal && refusal->ban && !refusal->flag;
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
        EXPECT_TRUE(RefusedAsBanned("Kabob", 76561197960287930ull)) << server->Output();
    }

    // Bans by a module, asked for on the console.
    const char* const banModule = R"lua(
Console:Subscribe('modban', function(args)
    for player in Server:GetPlayers() do
        if player:GetName() == args.text then
            local ok, err = pcall(function() player:Ban('by module') end)
            print('player ban: ' .. tostring(ok) .. ' ' .. tostring(err))
        end
    end
end)
Console:Subscribe('addban', function(args)
    local ok, err = pcall(function() Server:AddBan(SteamId(args.text)) end)
    print('server ban: ' .. tostring(ok) .. ' ' .. tostring(err) .. ' ' .. tostring(Server:IsBanned(SteamId(args.text))))
end)
)lua";

    TEST_F(ConsoleProcess, BansThatCannotBeSavedHoldAndReachTheFileOnceItCanBeWritten)
    {
        // bans.txt links into a folder that is made only later: every save
        // fails with "Failed to open bans.txt" until then.
        ASSERT_EQ(::symlink("lists/bans.txt", (dir.Path() + "/bans.txt").c_str()), 0);
        dir.WriteFile("scripts/bans/server/main.lua", banModule);
        Start();
        auto kabob = Join("Kabob", 76561197960287930ull);
        auto abby = Join("Abby", 76561197960287931ull);

        server->WriteLine("ban kab");
        auto notice = NoticeOf(*kabob);
        ASSERT_TRUE(notice.has_value()) << server->Output();
        EXPECT_TRUE(notice->ban);
        EXPECT_TRUE(server->WaitForOutput("[warn ] | Banned Kabob. The ban is in force but not saved: Failed to "
                                          "open bans.txt\n"))
            << server->Output();
        EXPECT_THAT(server->Output(), HasSubstr("[error] | Failed to save the ban list: Failed to open bans.txt. The "
                                                "bans stay in force; saving is tried again every 5 seconds and at "
                                                "stop\n"));

        // The module's ban kicks first, then raises.
        server->WriteLine("modban Abby");
        notice = NoticeOf(*abby);
        ASSERT_TRUE(notice.has_value()) << server->Output();
        EXPECT_TRUE(notice->ban);
        EXPECT_EQ(notice->reason, "by module");
        EXPECT_TRUE(server->WaitForOutput("[bans] player ban: false Runtime Error: Failed to open bans.txt\n"))
            << server->Output();

        server->WriteLine("addban STEAM_0:1:3");
        EXPECT_TRUE(server->WaitForOutput("[bans] server ban: false Runtime Error: Failed to open bans.txt true\n"))
            << server->Output();

        // In force: the banned players are refused at their next join.
        EXPECT_TRUE(RefusedAsBanned("Kabob", 76561197960287930ull)) << server->Output();
        EXPECT_TRUE(RefusedAsBanned("Abby", 76561197960287931ull)) << server->Output();

        // Once the file can be written, a retry saves the whole list.
        ASSERT_EQ(::mkdir((dir.Path() + "/lists").c_str(), 0755), 0);
        const std::string expected = "STEAM_0:1:3\n76561197960287930\n76561197960287931\n";
        EXPECT_TRUE(PollUntil([&] {
            return dir.Exists("lists/bans.txt") && dir.ReadFile("lists/bans.txt") == expected;
        }))
            << server->Output();
        EXPECT_TRUE(server->WaitForOutput("[info ] | Saved the ban list\n")) << server->Output();
    }
}
