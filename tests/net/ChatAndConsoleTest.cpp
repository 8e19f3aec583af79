// Chat lines from clients and the operator commands that act on players and
// on the server's listing, inside the test process with real clients.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/InProcessServer.h"
#include "support/LogCapture.h"

#include "core/ConfigManager.h"
#include "core/Console.h"
#include "core/Server.h"
#include "net/ExpectedBits.h"
#include "net/NetGame.h"
#include "net/RpcIds.h"
#include "net/packets/WireFormat.h"
#include "world/Player.h"
#include "world/PlayerManager.h"

#include "MessageIdentifiers.h"

#include <boost/filesystem/operations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using ::testing::HasSubstr;
    using ::testing::Not;
    using vesk::test::ExpectedBits;
    using vesk::test::ArgumentBytes;
    using vesk::test::InProcessServer;
    using vesk::test::LogCapture;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;

    // Builds the expected wire form of a string: a 16-bit length, then Align, then each character
    // as one byte, with no terminator. It is used on its own and also appended after other fields.
    ExpectedBits Text(const std::string& text)
    {
        ExpectedBits bits;
        bits.U16(static_cast<uint16_t>(text.size())).Align();
        for (char c : text)
            bits.U8(static_cast<uint8_t>(c));
        return bits;
    }

    using vesk::tools::SendChat;

    // gtest gives each test its own fixture and so its own InProcessServer, which keeps players
    // and bans from one test out of the next.
    class ChatAndConsole : public ::testing::Test
    {
    protected:
        // Waits through the server for a message on this client that is the given RPC. Callers
        // check the returned optional for presence before reading it.
        std::optional<ReceivedMessage> AwaitRpc(RpcClient& client, uint32_t rpcId)
        {
            return server.Await(client, [rpcId](const ReceivedMessage& m) { return m.IsRpc(rpcId); });
        }

        std::shared_ptr<vesk::entities::Player> PlayerOf(RpcClient& client)
        {
            // Finds the server-side player through the GUID the server recorded for this client's
            // connection. lock() gives nullptr once the player is gone, which the tests use to see
            // who was removed.
            return server.GetServer().GetPlayerManager()->GetByGuid(server.GuidOf(client)).lock();
        }

        // Runs a line as if it were typed at the server console. The replies go to the log, where
        // LogCapture reads them.
        void Console(const std::string& line) { server.GetServer().GetConsole()->Execute(line); }

        InProcessServer server;
    };

    TEST_F(ChatAndConsole, ChatLineReachesEveryoneAndIsLoggedEscaped)
    {
        LogCapture log;
        auto alice = server.Join("Alice", 1001);
        auto bob = server.Join("Bob", 1002);
        // The chat RPC carries the sender's player id, so the id is read from the server rather
        // than assumed.
        const uint32_t aliceId = PlayerOf(*alice)->GetId();

        // A line break would start a forged log line.
        ASSERT_TRUE(SendChat(*alice, "hi\n12:00:00 | [info ] x"));
        // The expected arguments are the sender id as 32 bits, then the text exactly as sent with
        // its line break. Clients receive the raw text; only the log escapes it.
        const auto expected = ExpectedBits().U32(aliceId).Append(Text("hi\n12:00:00 | [info ] x")).Bytes();
        for (RpcClient* client : {alice.get(), bob.get()})
        {
            const auto line = AwaitRpc(*client, vesk::rpcs::ChatRpc);
            ASSERT_TRUE(line.has_value());
            EXPECT_EQ(line->networkId, 0u);
            EXPECT_EQ(ArgumentBytes(*line), expected);
        }
        // In the log the line break becomes the four characters \x0A, so the forged timestamp
        // stays on the chat record's own line. The next check confirms that no real newline
        // precedes it.
        EXPECT_THAT(log.Text(), HasSubstr("[info ] [chat]: <Alice>: hi\\x0A12:00:00 | [info ] x"));
        EXPECT_THAT(log.Text(), Not(HasSubstr("\n12:00:00")));
    }

    TEST_F(ChatAndConsole, ChatFromAConnectionThatNeverJoinedIsDropped)
    {
        LogCapture log;
        auto alice = server.Join("Alice", 1001);
        // Connect opens a connection without sending a join request, so the server has no player
        // for it when the chat line arrives.
        auto stranger = server.Connect();
        ASSERT_TRUE(SendChat(*stranger, "ghost line"));
        // Its join after the line shows the line was handled.
        vesk::tools::SendRequestJoin(*stranger, vesk::tools::MakeJoinRequest("Stranger", 1003));
        ASSERT_TRUE(AwaitRpc(*stranger, vesk::rpcs::InitRpc));
        EXPECT_THAT(log.Text(), Not(HasSubstr("ghost line")));
        // The joined client receives no chat RPC within 50ms. A short wait is enough, because the
        // stranger's join reply was handled after the line.
        EXPECT_FALSE(alice->WaitFor([](const ReceivedMessage& m) { return m.IsRpc(vesk::rpcs::ChatRpc); }, 50ms));
    }

    TEST_F(ChatAndConsole, KickAndBanTakeTheShortestMatchingName)
    {
        struct Case
        {
            const char* command;
            uint8_t noticeId;
            std::vector<uint8_t> notice;
            const char* reply;
            bool banned;
        };
        const Case cases[] = {
            {"kick ab", 140, {0x8C, 0x00, 0x00}, "[info ] Kicked Abby.", false},
            {"ban AB", 141, {0x8D, 0x80, 0x00, 0x00}, "[info ] Banned Abby.", true},
        };
        // The id is incremented on every join, so each client in each pass has its own id, and
        // abbyId is the one just used.
        uint64_t steamId = 2000;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.command);
            LogCapture log;
            auto kabob = server.Join("Kabob", ++steamId);
            auto abby = server.Join("Abby", ++steamId);
            const uint64_t abbyId = steamId;
            // Both names contain "ab" regardless of case. Abby has 4 letters and Kabob has 5, so
            // Abby is the target whether the command is written "ab" or "AB".
            Console(c.command);
            // The notice's id and payload bytes are checked as given, followed by the disconnect
            // that must come after them.
            const auto notice = server.Await(*abby, [&](const ReceivedMessage& m) { return m.id == c.noticeId; });
            ASSERT_TRUE(notice.has_value());
            EXPECT_EQ(notice->data, c.notice);
            EXPECT_TRUE(server.Await(*abby, [](const ReceivedMessage& m) {
                return m.id == ID_DISCONNECTION_NOTIFICATION;
            }));
            EXPECT_THAT(log.Text(), HasSubstr(c.reply));
            // Kick leaves the ban set alone, while ban adds the id and writes it to bans.txt in
            // the server's folder.
            EXPECT_EQ(server.GetNetGame().GetBans().count(vesk::SteamID(abbyId)), c.banned ? 1u : 0u);
            if (c.banned)
                EXPECT_THAT(server.Dir().ReadFile("bans.txt"), HasSubstr(std::to_string(abbyId)));
            // Kabob stays.
            EXPECT_TRUE(server.TickUntil([&] { return server.GetServer().GetPlayerManager()->GetPlayerCount() == 1; }));
            EXPECT_NE(PlayerOf(*kabob), nullptr);
            // Removing the remaining client and waiting for a count of 0 lets the next pass start
            // with an empty server.
            Console("kick Kabob");
            server.TickUntil([&] { return server.GetServer().GetPlayerManager()->GetPlayerCount() == 0; });
        }
    }

    // A name is the client's text too: a line break in it would start a
    // forged record in server.log.
    TEST_F(ChatAndConsole, NamesAreLoggedEscapedWhenJoiningLeavingKickedAndBanned)
    {
        // The name holds a line break followed by text shaped like the start of a log record. The
        // logged string is how the name must read after escaping.
        const std::string name = "ab\n12:00:00 | [error";
        const std::string logged = "ab\\x0A12:00:00 | [error";
        struct Case
        {
            const char* command;
            std::string reply;
        };
        const Case cases[] = {
            {"kick ab", "[info ] Kicked " + logged + "."},
            {"ban ab", "[info ] Banned " + logged + "."},
        };
        uint64_t steamId = 3000;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.command);
            LogCapture log;
            auto client = server.Join(name, ++steamId);
            ASSERT_NE(PlayerOf(*client), nullptr);
            Console(c.command);
            // A player count of 0 means the player has left, so the leave record is already in the
            // log.
            ASSERT_TRUE(server.TickUntil([&] { return server.GetServer().GetPlayerManager()->GetPlayerCount() == 0; }));
            // The join record, the command's reply and the leave record must all show the escaped
            // name, and no raw newline may appear anywhere.
            EXPECT_THAT(log.Text(), HasSubstr("[info ] " + logged + " joined the server (127.0.0.1)"));
            EXPECT_THAT(log.Text(), HasSubstr(c.reply));
            EXPECT_THAT(log.Text(), HasSubstr("[info ] " + logged + " left the server (127.0.0.1)"));
            EXPECT_THAT(log.Text(), Not(HasSubstr("\n12:00:00")));
        }
    }

    TEST_F(ChatAndConsole, BanThatCannotBeSavedStillSendsTheNoticeAndHolds)
    {
        auto abby = server.Join("Abby", 2001);
        // A directory named bans.txt makes the save that follows the ban fail to open the file.
        boost::filesystem::create_directory(server.Dir().Path() + "/bans.txt");
        LogCapture log;
        Console("ban abby");
        const auto notice = server.Await(*abby, [](const ReceivedMessage& m) { return m.id == 141; });
        ASSERT_TRUE(notice.has_value());
        // The notice has the same bytes as the one sent for a ban that saved.
        EXPECT_EQ(notice->data, (std::vector<uint8_t>{0x8D, 0x80, 0x00, 0x00}));
        EXPECT_THAT(log.Text(), HasSubstr("[error] Failed to save the ban list: "));
        EXPECT_THAT(log.Text(), HasSubstr("[warn ] Banned Abby. The ban is in force but not saved: Failed to open "
                                          "bans.txt\n"));
        // The ban stays in the live set although it was not written.
        EXPECT_EQ(server.GetNetGame().GetBans().count(vesk::SteamID(2001)), 1u);
    }

    TEST_F(ChatAndConsole, CommandsWithoutTheirWordKickNobody)
    {
        auto alice = server.Join("Alice", 1001);
        struct Case
        {
            const char* line;
            const char* logged;
        };
        // Each line either lacks its argument or matches no player, and the log must show the
        // usage line or the not-found line.
        const Case cases[] = {
            {"kick", "[error] kick playername: Kicks the given player"},
            // The empty word is in every name.
            {"kick \"\"", "[error] kick playername: Kicks the given player"},
            {"ban \"\"", "[error] ban playername: Kicks the given player"},
            {"kick zz", "[error] No players found with \"zz\" in their name."},
            {"ban zz", "[error] No players found with \"zz\" in their name."},
            {"say", "[error] say message: Broadcasts the given message to all players in chat."},
            {"announce", "[error] announce 0/1: Toggle the server's ability to announce its presence to the world"},
            {"name", "[error] name newname: Changes the server's name to the given string"},
            {"description",
                "[error] description newdescription: Changes the server's description to the given string"},
        };
        for (const Case& c : cases)
        {
            LogCapture log;
            Console(c.line);
            EXPECT_THAT(log.Text(), HasSubstr(c.logged)) << c.line;
        }
        // After all the lines the one player is still connected and the ban set is empty, so none
        // of the failed commands acted on anyone.
        EXPECT_EQ(server.GetServer().GetPlayerManager()->GetPlayerCount(), 1u);
        EXPECT_TRUE(server.GetNetGame().GetBans().empty());
    }

    TEST_F(ChatAndConsole, SayReachesEveryPlayerInWhite)
    {
        auto alice = server.Join("Alice", 1001);
        auto bob = server.Join("Bob", 1002);
        LogCapture log;
        // Only the first space after "say" is consumed, so the text goes out and is logged as
        // "[Console]  hello  world", with both double spaces kept.
        Console("say  hello  world");
        // The chat-message RPC carries the text followed by a 32-bit colour with all bits set, the
        // white of the test's name.
        const auto expected = Text("[Console]  hello  world").U32(0xFFFFFFFF).Bytes();
        for (RpcClient* client : {alice.get(), bob.get()})
        {
            const auto line = AwaitRpc(*client, vesk::rpcs::ChatMessageRpc);
            ASSERT_TRUE(line.has_value());
            // Both clients must receive the same argument bytes.
            EXPECT_EQ(ArgumentBytes(*line), expected);
        }
        EXPECT_THAT(log.Text(), HasSubstr("[info ] [Console]  hello  world"));
    }

    TEST_F(ChatAndConsole, ListingCommandsChangeTheServersSettings)
    {
        LogCapture log;
        vesk::ConfigManager& config = *server.GetServer().GetConfigManager();
        // Only the first space after the command word is dropped, so "name  Two  Words" stores "
        // Two  Words" with its leading space.
        Console("name  Two  Words");
        EXPECT_EQ(config.GetValue<std::string>("Server", "Name", "", ""), " Two  Words");
        Console("description A place");
        EXPECT_EQ(config.GetValue<std::string>("Server", "Description", "", ""), "A place");
        Console("password secret");
        EXPECT_EQ(config.GetValue<std::string>("Server", "Password", "", ""), "secret");
        Console("password");
        // A bare "password" stores an empty string. The fallback "x" differs from the expected "",
        // so the check fails if the read falls back to the default.
        EXPECT_EQ(config.GetValue<std::string>("Server", "Password", "", "x"), "");
        Console("announce 1");
        EXPECT_TRUE(server.GetNetGame().GetAnnounce());
        Console("announce yes");
        // announce enables only on "1". "yes" is not "1", so it disables announce.
        EXPECT_FALSE(server.GetNetGame().GetAnnounce());

        const std::string text = log.Text();
        EXPECT_THAT(text, HasSubstr("[info ] Server's name has been updated to:  Two  Words"));
        EXPECT_THAT(text, HasSubstr("[info ] Server's description has been updated to: A place"));
        EXPECT_THAT(text, HasSubstr("[info ] Server's password has been updated."));
        EXPECT_THAT(text, HasSubstr("[info ] Server announce has been enabled."));
        EXPECT_THAT(text, HasSubstr("[info ] Server announce has been disabled."));

        // The file is written without the server's knowledge, and reloadbans reads it into the
        // live set. The log reports the count with the singular "ban".
        server.Dir().WriteFile("bans.txt", "76561197960287930\n");
        Console("reloadbans");
        EXPECT_EQ(server.GetNetGame().GetBans().count(vesk::SteamID(76561197960287930ull)), 1u);
        EXPECT_THAT(log.Text(), HasSubstr("[info ] Loaded 1 ban."));
    }
}
