// The join road with the real server binary over loopback, as game clients
// see it.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/LoopbackServer.h"

#include "net/RpcIds.h"

#include "MessageIdentifiers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;
    namespace tools = vesk::tools;

    // The same ids as the in-process test, and the ban test below writes AliceId from this
    // constant.
    constexpr uint64_t AliceId = 76561197960287930ull;
    constexpr uint64_t BobId = 76561197960287931ull;
    // The full kick text must match the server's message exactly, including the line break point
    // inside the literal.
    const std::string WrongVersion =
        "You are using the wrong version for this server. Try updating your client, or waiting for this server to "
        "update.";

    class JoinProcess : public vesk::test::LoopbackServerTest
    {
    protected:
        std::optional<std::string> KickOf(RpcClient& client)
        {
            // Waits here allow 10 seconds, as messages travel between separate processes over
            // loopback.
            auto kick = client.WaitFor([](const ReceivedMessage& m) { return tools::ReadKick(m).has_value(); }, 10s);
            return kick ? tools::ReadKick(*kick) : std::nullopt;
        }

        static bool Disconnected(RpcClient& client)
        {
            return client
                .WaitFor([](const ReceivedMessage& m) { return m.id == ID_DISCONNECTION_NOTIFICATION; }, 10s)
                .has_value();
        }

        // Everything the client receives before the answer to a bad call sent
        // now: what the server sent earlier arrives first.
        static std::vector<ReceivedMessage> ReceivedUntilNow(RpcClient& client)
        {
            // The fixed bytes form the call whose answer, message id 73, marks the point up to
            // which the earlier traffic has arrived.
            client.SendRaw(std::vector<uint8_t>{0x4A, 0x00, 0x40, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0});
            std::vector<ReceivedMessage> received;
            // Every message, including the answer itself, is collected in arrival order, so all
            // the server's earlier sends are in the list.
            EXPECT_TRUE(client.WaitFor(
                [&](const ReceivedMessage& message) {
                    received.push_back(message);
                    return message.id == 73;
                },
                10s));
            return received;
        }

        // Only player-join messages are kept; everything else is skipped.
        static std::vector<uint32_t> JoinedIds(const std::vector<ReceivedMessage>& messages)
        {
            std::vector<uint32_t> ids;
            for (const auto& message : messages)
            {
                if (auto join = tools::ReadPlayerJoin(message))
                    ids.push_back(join->id);
            }
            return ids;
        }

    };

    TEST_F(JoinProcess, WrongVersionsAreKicked)
    {
        Start();
        // Unlike the in-process test, -1 is not sent here.
        for (int32_t version : {30, 32})
        {
            SCOPED_TRACE(version);
            auto client = Connect();
            auto request = tools::MakeJoinRequest("Alice", AliceId);
            request.version = version;
            tools::SendRequestJoin(*client, request);
            EXPECT_EQ(KickOf(*client), WrongVersion);
            EXPECT_TRUE(Disconnected(*client));
        }
        // Count of server output lines with this text: a kicked client never produces a join line.
        EXPECT_EQ(Count("joined the server"), 0u);
    }

    TEST_F(JoinProcess, ASecondClientWithTheFirstsNameInOtherCaseIsKicked)
    {
        Start();
        auto first = Join("Alice", AliceId);
        auto second = Connect();
        tools::SendRequestJoin(*second, tools::MakeJoinRequest("ALICE", BobId));
        EXPECT_EQ(KickOf(*second), "Your name is already in use by another player");
        EXPECT_TRUE(Disconnected(*second));
        // Only the first client's join line appears.
        EXPECT_EQ(Count("joined the server"), 1u);
    }

    TEST_F(JoinProcess, ABannedIdGetsTheBanNoticeAndIsDisconnectedWithoutALogLine)
    {
        // The ban file is written before Start so the server process sees it from the outset.
        dir.WriteFile("bans.txt", std::to_string(AliceId) + "\n");
        Start();
        auto client = Connect();
        // The output size at this point marks where the slice checked at the end begins.
        const size_t before = server->Output().size();
        tools::SendRequestJoin(*client, tools::MakeJoinRequest("Alice", AliceId));
        auto notice = client->WaitFor([](const ReceivedMessage& m) { return m.id == 141; }, 10s);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->data, (std::vector<uint8_t>{141, 0x00, 0x00, 0x00}));
        EXPECT_TRUE(Disconnected(*client));
        // The server still answers, and said nothing about the refusal.
        auto other = Join("Bob", BobId);
        const std::string after = server->Output().substr(before);
        EXPECT_EQ(after.find("Alice"), std::string::npos) << after;
    }

    TEST_F(JoinProcess, PlayersSeeEachOthersJoinButNeverTheirOwnAndHearWhoLeaves)
    {
        Start();
        std::optional<vesk::packets::InitPacket> aliceInit, bobInit;
        std::vector<ReceivedMessage> seenByAlice, seenByBob;
        // Join also fills in the init packet and the messages that arrived during the join.
        auto alice = Join("Alice", AliceId, &aliceInit, &seenByAlice);
        auto bob = Join("Bob", BobId, &bobInit, &seenByBob);
        ASSERT_TRUE(aliceInit && bobInit);

        // Drains each client's remaining traffic so later join notices are counted too.
        for (auto [seen, client] : {std::make_pair(&seenByAlice, alice.get()), std::make_pair(&seenByBob, bob.get())})
        {
            const auto later = ReceivedUntilNow(*client);
            seen->insert(seen->end(), later.begin(), later.end());
        }
        const auto toAlice = JoinedIds(seenByAlice);
        const auto toBob = JoinedIds(seenByBob);
        // Each player sees exactly one join, the other's, and never its own.
        EXPECT_EQ(toAlice, std::vector<uint32_t>{bobInit->id});
        EXPECT_EQ(toBob, std::vector<uint32_t>{aliceInit->id});

        bob->Disconnect();
        auto quit = alice->WaitFor([](const ReceivedMessage& m) { return tools::ReadPlayerQuit(m).has_value(); }, 10s);
        ASSERT_TRUE(quit);
        EXPECT_EQ(tools::ReadPlayerQuit(*quit), bobInit->id);
        // Waits for the leave line, since it may be written after Alice hears the quit.
        EXPECT_TRUE(server->WaitForOutput("Bob left the server (127.0.0.1)")) << server->Output();
    }

    TEST_F(JoinProcess, TheInitPacketCarriesTheConfiguredSyncRatesAndWorldValues)
    {
        // Distinct values for each rate and world field so any swapped field fails its own check.
        Start("SyncRates = {Vehicle = 11, OnFoot = 22, Passenger = 33, MountedGun = 44, StuntPosition = 55}\n"
              "World = {Time = 7.25, TimeStep = 0, WeatherSeverity = 0.5}");
        std::optional<vesk::packets::InitPacket> init;
        auto client = Join("Alice", AliceId, &init);
        ASSERT_TRUE(init);
        EXPECT_EQ(init->name, "Alice");
        EXPECT_EQ(init->steamId.GetId(), AliceId);
        EXPECT_EQ(init->time, 7.25f);
        EXPECT_EQ(init->timeStep, 0.0f);
        EXPECT_EQ(init->weatherSeverity, 0.5f);
        EXPECT_EQ(init->vehicleSyncRate, 11u);
        EXPECT_EQ(init->onFootSyncRate, 22u);
        EXPECT_EQ(init->passengerSyncRate, 33u);
        EXPECT_EQ(init->mountedGunSyncRate, 44u);
        EXPECT_EQ(init->stuntPositionSyncRate, 55u);
        EXPECT_TRUE(server->WaitForOutput("Alice joined the server (127.0.0.1)")) << server->Output();
    }
}
