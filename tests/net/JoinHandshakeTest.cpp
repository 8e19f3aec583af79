// The join road inside the test process: the checks of a join request with
// their kicks and the ban refusal, the init packet of an accepted join, the
// platform's later answer on the ticket, leaving, and syncs through the
// receive loop.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/InProcessServer.h"
#include "support/LogCapture.h"

#include "core/Server.h"
#include "net/ExpectedBits.h"
#include "net/NetGame.h"
#include "net/RpcIds.h"
#include "world/Grid.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/Streamer.h"

#include "MessageIdentifiers.h"
#include "RakPeerInterface.h"
#include "StringCompressor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using ::testing::Contains;
    using ::testing::HasSubstr;
    using ::testing::IsEmpty;
    using ::testing::Not;
    using vesk::entities::Player;
    using vesk::test::ExpectedBits;
    using vesk::test::ArgumentBytes;
    using vesk::test::InProcessServer;
    using vesk::test::LogCapture;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;

    // Two fixed ids one apart; the ban test writes AliceId's digits literally into bans.txt, so
    // changing this value breaks that test.
    constexpr uint64_t AliceId = 76561197960287930ull;
    constexpr uint64_t BobId = 76561197960287931ull;

    // Forwards to the server's Await; the result is empty when no message matching the predicate
    // reached the client, which is why callers assert on it.
    std::optional<ReceivedMessage> Await(InProcessServer& server, RpcClient& client,
        const std::function<bool(const ReceivedMessage&)>& match)
    {
        return server.Await(client, match);
    }

    std::optional<std::string> AwaitKick(InProcessServer& server, RpcClient& client)
    {
        // ReadKick is used twice: first as the filter that picks the kick out of everything the
        // client receives, then to pull the kick text from the matched message.
        auto kick = Await(server, client, [](const ReceivedMessage& m) { return vesk::tools::ReadKick(m).has_value(); });
        return kick ? vesk::tools::ReadKick(*kick) : std::nullopt;
    }

    // True only if a disconnection notification reached this client, so a kick that leaves the
    // connection open fails the caller's check.
    bool AwaitDisconnect(InProcessServer& server, RpcClient& client)
    {
        return Await(server, client, [](const ReceivedMessage& m) { return m.id == ID_DISCONNECTION_NOTIFICATION; })
            .has_value();
    }

    std::shared_ptr<Player> PlayerOf(InProcessServer& server, RpcClient& client)
    {
        // The player is found through the client's connection guid; lock() gives null once the
        // manager no longer holds that player, so callers assert non-null before use.
        return server.GetServer().GetPlayerManager()->GetByGuid(server.GuidOf(client)).lock();
    }

    std::unique_ptr<RpcClient> Joined(InProcessServer& server, const std::string& name, uint64_t steamId)
    {
        return server.Join(name, steamId);
    }

    TEST(JoinChecks, WrongVersionsAreKickedBeforeAnyTicketSession)
    {
        InProcessServer server;
        // The versions sit on both sides of the 31 written by hand in the ticket test, plus a
        // negative value, so no single comparison direction passes them all.
        for (int32_t version : {30, 32, -1})
        {
            SCOPED_TRACE(version);
            auto client = server.Connect();
            // Recorded platform calls are cleared on each pass so the BeginAuthSession check sees
            // only calls caused by this request.
            server.Steam().Clear();
            auto request = vesk::tools::MakeJoinRequest("Alice", AliceId);
            request.version = version;
            vesk::tools::SendRequestJoin(*client, request);
            EXPECT_EQ(AwaitKick(server, *client), "You are using the wrong version for this server. Try updating "
                                                  "your client, or waiting for this server to update.");
            EXPECT_TRUE(AwaitDisconnect(server, *client));
            // No auth session may be started for a bad version: the version check has to run
            // before the ticket is handed to the platform.
            EXPECT_THAT(server.Steam().CallsStartingWith("BeginAuthSession"), IsEmpty());
            EXPECT_EQ(server.GetServer().GetPlayerManager()->GetPlayerCount(), 0u);
        }
    }

    TEST(JoinChecks, RefusedTicketsAreKickedAndLogged)
    {
        // One refused-ticket scenario: the fake platform's answer, the ticket length sent, the
        // error text expected in the log, and whether BeginAuthSession should have been called.
        struct Case
        {
            const char* what;
            int platformAnswer;
            uint32_t ticketLength;
            const char* logged;
            bool sessionBegun;
        };
        // In the first case the platform answers 5 and that code is logged; in the second the
        // length alone is rejected, logged as code 1, with no platform call.
        const Case cases[] = {
            {"refused by the platform", 5, 8, ", ErrorCode: 5", true},
            // Longer than the ticket buffer: invalid, never handed on.
            {"too long", 0, 1100, ", ErrorCode: 1", false},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            LogCapture log;
            // The setup callback sets the fake platform's BeginAuthSession result for this case on
            // a fresh server, so the cases share no state.
            InProcessServer server("", {}, [&](InProcessServer& s) { s.Steam().beginAuthResult = c.platformAnswer; });
            auto client = server.Connect();
            auto request = vesk::tools::MakeJoinRequest("Alice", AliceId);
            // The ticket's content is a filler byte; only its length matters to these cases.
            std::vector<uint8_t> ticket(c.ticketLength, 0x5A);
            RakNet::BitStream arguments;
            // Written by hand: the request's writer keeps tickets to the buffer.
            arguments.Write(int32_t{31});
            arguments.Write(AliceId);
            // The maximum of 6 covers the five letters of the name plus its terminator.
            RakNet::StringCompressor::Instance()->EncodeString("Alice", 6, &arguments, 0);
            // The length goes out before the byte alignment and the ticket bytes after it; the
            // server reads the length to know how many aligned bytes follow.
            arguments.Write(c.ticketLength);
            arguments.AlignWriteToByteBoundary();
            arguments.WriteAlignedBytes(ticket.data(), c.ticketLength);
            // Three zero floats end the arguments so the request has its full size and fails on
            // the ticket alone.
            arguments.Write(0.0f);
            arguments.Write(0.0f);
            arguments.Write(0.0f);
            // Sent as a raw RPC with network id 0 because the request helper would not produce a
            // ticket over the buffer size.
            client->SendRpc(vesk::rpcs::RequestJoinRpc, RakNet::NetworkID{0}, &arguments);

            EXPECT_EQ(AwaitKick(server, *client), "SteamTicket failed validation");
            EXPECT_THAT(log.Text(), HasSubstr("SteamTicket validation failure for " + std::to_string(AliceId) +
                                              c.logged));
            // The too-long ticket must be refused before any session is begun, while the
            // platform-refused one must have begun exactly one.
            EXPECT_EQ(server.Steam().CallsStartingWith("BeginAuthSession").size(), c.sessionBegun ? 1u : 0u);
            EXPECT_EQ(server.GetServer().GetPlayerManager()->GetPlayerCount(), 0u);
        }
    }

    TEST(JoinChecks, BannedIdGetsTheBanNoticeAndIsClosedWithoutALogLine)
    {
        // The ban file is written in the setup callback, and it lists AliceId.
        InProcessServer server("", {}, [](InProcessServer& s) { s.Dir().WriteFile("bans.txt", "76561197960287930\n"); });
        LogCapture log;
        auto client = server.Connect();
        // Waiting for the connection line first keeps it out of the slice taken at `before`, so
        // the empty-log check later covers only the join handling.
        ASSERT_TRUE(server.TickUntil([&] { return log.Text().find("Connection accepted") != std::string::npos; }));
        const size_t before = log.Text().size();
        server.Steam().Clear();
        vesk::tools::SendRequestJoin(*client, vesk::tools::MakeJoinRequest("Alice", AliceId));
        // Message id 141 is the ban notice this test expects instead of a kick.
        auto notice = Await(server, *client, [](const ReceivedMessage& m) { return m.id == 141; });
        ASSERT_TRUE(notice);
        // 141; bit 0; u16 length 0; padding to the byte.
        EXPECT_EQ(notice->data, (std::vector<uint8_t>{141, 0x00, 0x00, 0x00}));
        EXPECT_TRUE(AwaitDisconnect(server, *client));
        // Even a refused join ends the ticket session it opened.
        EXPECT_THAT(server.Steam().Calls(), Contains("EndAuthSession(" + std::to_string(AliceId) + ")"));
        // The refusal writes nothing to the log.
        EXPECT_EQ(log.Text().substr(before), "");
        EXPECT_EQ(server.GetServer().GetPlayerManager()->GetPlayerCount(), 0u);
    }

    TEST(JoinChecks, ANameInUseInOtherLetterCaseIsKickedAndItsSessionEnded)
    {
        InProcessServer server;
        auto first = Joined(server, "Alice", AliceId);
        auto second = server.Connect();
        server.Steam().Clear();
        // The ids differ, so the kick comes from the case-insensitive name match alone.
        vesk::tools::SendRequestJoin(*second, vesk::tools::MakeJoinRequest("aLICE", BobId));
        EXPECT_EQ(AwaitKick(server, *second), "Your name is already in use by another player");
        EXPECT_THAT(server.Steam().Calls(), Contains("EndAuthSession(" + std::to_string(BobId) + ")"));
        // The refused joiner is never added; only the first player remains.
        EXPECT_EQ(server.GetServer().GetPlayerManager()->GetPlayerCount(), 1u);

        // The check compares the name as cut to twenty bytes.
        auto third = server.Connect();
        vesk::tools::SendRequestJoin(*third, vesk::tools::MakeJoinRequest("ALICE", BobId + 1));
        EXPECT_EQ(AwaitKick(server, *third), "Your name is already in use by another player");
        // A 25-letter name; the server keeps only its first twenty letters for the comparison.
        auto fourth = Joined(server, "ABCDEFGHIJKLMNOPQRSTUVWXY", BobId + 2);
        auto fifth = server.Connect();
        // The first twenty letters, case folded, equal those of the name above, so the differing
        // tail "ZZZ" does not avoid the kick.
        vesk::tools::SendRequestJoin(*fifth, vesk::tools::MakeJoinRequest("abcdefghijklmnopqrstZZZ", BobId + 3));
        EXPECT_EQ(AwaitKick(server, *fifth), "Your name is already in use by another player");
    }

    TEST(JoinAccepted, InitPacketCarriesThePlayerItsWorldAndTheSyncRates)
    {
        LogCapture log;
        // Every sync rate gets a distinct value so a swapped field in the init packet shows up in
        // the byte comparison.
        InProcessServer server("SyncRates = {Vehicle = 11, OnFoot = 22, Passenger = 33, MountedGun = 44, "
                               "StuntPosition = 55}\n"
                               // A time step of 0 holds the clock where it is.
                               "World = {Time = 13.5, TimeStep = 0, WeatherSeverity = 0.25}");
        auto client = server.Connect();
        auto request = vesk::tools::MakeJoinRequest("Alice", AliceId);
        request.position = vesk::Vector3(5.0f, 6.0f, 7.0f);
        vesk::tools::SendRequestJoin(*client, request);
        auto init = Await(server, *client, [](const ReceivedMessage& m) { return m.IsRpc(vesk::rpcs::InitRpc); });
        ASSERT_TRUE(init);
        auto player = PlayerOf(server, *client);
        ASSERT_NE(player, nullptr);
        // The position sent in the join request becomes the player's position.
        EXPECT_EQ(player->GetPosition(), vesk::Vector3(5.0f, 6.0f, 7.0f));
        // The init RPC is addressed with network id 0; the player's own network id travels inside
        // the arguments.
        EXPECT_EQ(init->networkId, 0u);

        ExpectedBits expected;
        // Layout checked: player id, platform id, a 16-bit name length of 5 followed by the bare
        // name bytes without a terminator, the colour as ARGB, then the world values, the network
        // id, and the five rates in configuration order.
        expected.U32(player->GetId()).U64(AliceId).U16(5);
        for (char c : std::string("Alice"))
            expected.U8(static_cast<uint8_t>(c));
        expected.U32(player->GetColour().ToArgb());
        expected.F32(13.5f).F32(0.0f).F32(0.25f).U64(player->GetNetworkID());
        expected.U32(11).U32(22).U32(33).U32(44).U32(55);
        EXPECT_EQ(ArgumentBytes(*init), expected.Bytes());

        // Then the modules are complete (none is loaded), and the join is logged.
        EXPECT_TRUE(Await(server, *client, [](const ReceivedMessage& m) { return m.IsRpc(0xF595E294); }));
        EXPECT_THAT(log.Text(), HasSubstr("Alice joined the server (127.0.0.1)"));
    }

    TEST(TicketAnswer, AuthenticatesOrKicksThePlayerItNames)
    {
        struct Case
        {
            const char* what;
            int32_t response;
            bool ownerBanned;
            const char* kick;
        };
        // Each case gives the platform's answer code, whether the owning account is the banned
        // one, and the expected kick text, or null when the player should end up authenticated.
        const Case cases[] = {
            {"valid", 0, false, nullptr},
            {"refused", 2, false, "SteamTicket failed authentication through Steam servers"},
            {"owner banned", 0, true, "The owner of this account is banned from this server"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            // Only 42 is banned, so Alice joins normally; the owner-banned case names 42 as the
            // owning account.
            InProcessServer server("", {}, [](InProcessServer& s) { s.Dir().WriteFile("bans.txt", "42\n"); });
            auto client = Joined(server, "Alice", AliceId);
            auto player = PlayerOf(server, *client);
            ASSERT_NE(player, nullptr);
            // The queued answer names Alice, carries the case's code, and gives either 42 or Alice
            // herself as the owning account.
            server.Steam().QueueTicketResponse({AliceId, c.response, c.ownerBanned ? 42u : AliceId});
            // One tick is enough for the server to take the queued answer and act on it.
            server.GetServer().Tick();
            if (c.kick)
            {
                EXPECT_EQ(AwaitKick(server, *client), c.kick);
                // A kicked player is never marked fully authenticated.
                EXPECT_FALSE(player->IsFullyAuthenticated());
            }
            else
            {
                EXPECT_TRUE(player->IsFullyAuthenticated());
            }
        }
    }

    TEST(TicketAnswer, ForAPlayerWhoLeftEndsTheSessionAndKicksNobody)
    {
        InProcessServer server;
        auto staying = Joined(server, "Bob", BobId);
        auto leaving = Joined(server, "Alice", AliceId);
        leaving->Disconnect();
        // The answer must come only after the leaving player is gone, so the test waits until just
        // Bob is left.
        ASSERT_TRUE(server.TickUntil([&] { return server.GetServer().GetPlayerManager()->GetPlayerCount() == 1; }));
        server.Steam().Clear();
        // A valid answer for a player no longer present still ends that player's session.
        server.Steam().QueueTicketResponse({AliceId, 0, AliceId});
        server.GetServer().Tick();
        EXPECT_THAT(server.Steam().Calls(), Contains("EndAuthSession(" + std::to_string(AliceId) + ")"));
        // The remaining player receives no kick within 200ms, so the answer is not applied to
        // whoever is still connected.
        EXPECT_FALSE(staying->WaitFor([](const ReceivedMessage& m) { return m.IsRpc(vesk::rpcs::KickRpc); }, 200ms));
    }

    TEST(Leaving, IsLoggedAndTheOthersHearOfIt)
    {
        LogCapture log;
        InProcessServer server;
        auto staying = Joined(server, "Bob", BobId);
        auto leaving = Joined(server, "Alice", AliceId);
        // The id is read before disconnecting because the player object is looked up through a
        // connection that is about to close.
        const uint32_t id = PlayerOf(server, *leaving)->GetId();
        leaving->Disconnect();
        auto quit = Await(server, *staying, [](const ReceivedMessage& m) {
            return vesk::tools::ReadPlayerQuit(m).has_value();
        });
        ASSERT_TRUE(quit);
        // The quit notice carries the leaving player's id.
        EXPECT_EQ(vesk::tools::ReadPlayerQuit(*quit), id);
        EXPECT_THAT(log.Text(), HasSubstr("Alice left the server (127.0.0.1)"));
        // Leaving also ends the leaver's ticket session.
        EXPECT_THAT(server.Steam().Calls(), Contains("EndAuthSession(" + std::to_string(AliceId) + ")"));
    }

    TEST(SyncThroughTheReceiveLoop, OnFootSyncMovesThePlayerAndItsGridCell)
    {
        InProcessServer server;
        auto client = Joined(server, "Alice", AliceId);
        auto player = PlayerOf(server, *client);
        ASSERT_NE(player, nullptr);
        vesk::packets::OnFootSyncBody body;
        body.transform.position = vesk::Vector3(2000.0f, 0.0f, 3000.0f);
        // Health is sent as zero; the test checks only the position and the grid cell.
        body.health = 0.0f;
        vesk::tools::SendOnFootSync(*client, body);
        // The pending sync kind turning to OnFoot shows that the receive loop has applied the
        // packet.
        ASSERT_TRUE(server.TickUntil([&] { return player->GetPendingSync() == vesk::entities::SyncKind::OnFoot; }));
        EXPECT_EQ(player->GetPosition(), vesk::Vector3(2000.0f, 0.0f, 3000.0f));
        auto cell = player->GetCell().lock();
        ASSERT_NE(cell, nullptr);
        auto grid = server.GetServer().GetStreamer()->GetGrid();
        // The cell is looked up from the x and z coordinates; the height plays no part in the
        // lookup.
        EXPECT_EQ(cell->GetId(), grid->GetCellId(2000.0f, 3000.0f));
    }
}
