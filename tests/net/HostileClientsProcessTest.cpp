// The real server under attacks on its network layer, beside players who
// keep playing and newcomers who join: a connection that never joins and
// floods large messages of a handshake id, a player that stops acknowledging
// while it keeps sending, one address that opens more connections than the
// server has slots and never joins; connection events forged behind a time
// stamp; chat floods, and death reports the example mode tells everyone of;
// messages that each cost a log line. Then attacks on the handshake, one at a
// time, while a player from another address joins: one address that starts
// handshakes from hundreds of ports, and one that guesses the password; and
// clients that start again on the port of a connection the server still holds.
#include "lib/HostileClients.h"
#include "lib/JoinClient.h"
#include "lib/LossyRelay.h"
#include "lib/RawRakNetClient.h"
#include "lib/RpcClient.h"
#include "lib/ScriptMessage.h"
#include "support/LoopbackServer.h"

#include "net/RpcIds.h"
#include "net/packets/SyncPackets.h"
#include "net/packets/WireFormat.h"

#include "MessageIdentifiers.h"
#include "RakPeerInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using vesk::test::PollUntil;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;
    using Clock = std::chrono::steady_clock;
    namespace tools = vesk::tools;

    const std::string Password = "letmein";
    // The server's 50 slots let one address hold 8 connections that have not
    // joined; the hog wants 60.
    constexpr size_t HogConnections = 60;
    constexpr size_t HeldPerAddress = 8;
    // Silence or an unacknowledged message for this long drops a client.
    constexpr auto Timeout = 5s;

    class HostileClientsProcess : public vesk::test::LoopbackServerTest
    {
    protected:
        // From the local address given, to the server's port or another
        // (a relay's).
        std::unique_ptr<RpcClient> JoinWithPassword(const std::string& name, uint64_t steamId, uint32_t& id,
            const std::string& localAddress = "127.0.0.1", uint16_t to = 0)
        {
            auto client = std::make_unique<RpcClient>(localAddress);
            id = JoinOver(*client, Password, name, steamId, to).value_or(0);
            return client;
        }

        // Whether the server has handled everything the client sent so far:
        // a message of an unknown id after it, the client's first, is logged.
        bool Handled(RpcClient& client)
        {
            client.SendRaw(std::vector<uint8_t>{200});
            return server->WaitForOutput(
                "Unhandled packet 200 from " + std::string(client.GetBoundAddress().ToString(true, ':')), 20s);
        }

        // Connects the client and joins over it; the player's id.
        std::optional<uint32_t> JoinOver(RpcClient& client, const std::string& password, const std::string& name,
            uint64_t steamId, uint16_t to = 0)
        {
            const uint8_t answer = client.Connect("127.0.0.1", to != 0 ? to : port, password, 10s);
            EXPECT_EQ(answer, ID_CONNECTION_REQUEST_ACCEPTED) << name << "\n" << server->Output();
            if (answer != ID_CONNECTION_REQUEST_ACCEPTED)
                return std::nullopt;
            tools::SendRequestJoin(client, tools::MakeJoinRequest(name, steamId));
            const auto init = client.WaitFor([](const ReceivedMessage& m) { return tools::ReadInit(m).has_value(); },
                30s);
            EXPECT_TRUE(init) << name << " did not join\n" << server->Output();
            if (!init)
                return std::nullopt;
            return tools::ReadInit(*init)->id;
        }
    };

    // Runs an attacker's pump on a thread of its own while the test's
    // clients, which wait for their answers, go on.
    class Background
    {
    public:
        explicit Background(std::function<void(Clock::time_point)> pump)
            : m_thread([this, pump] {
                  while (!m_stop)
                  {
                      pump(Clock::now());
                      std::this_thread::sleep_for(2ms);
                  }
              })
        {
        }
        ~Background() { Stop(); }
        void Stop()
        {
            m_stop = true;
            if (m_thread.joinable())
                m_thread.join();
        }

    private:
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };

    // A chat line as the server relays it: [u32 speaker][text].
    std::optional<std::pair<uint32_t, std::string>> ReadChatLine(const ReceivedMessage& message)
    {
        if (!message.IsRpc(vesk::rpcs::ChatRpc))
            return std::nullopt;
        auto stream = message.Arguments();
        uint32_t speaker = 0;
        stream->Read(speaker);
        return std::make_pair(speaker, vesk::packets::FieldReader(*stream).ReadText());
    }

    // A line a module sent: [text][colour].
    std::optional<std::string> ReadScriptLine(const ReceivedMessage& message)
    {
        if (!message.IsRpc(vesk::rpcs::ChatMessageRpc))
            return std::nullopt;
        auto stream = message.Arguments();
        return vesk::packets::FieldReader(*stream).ReadText();
    }

    // A player's chat line, said and heard back from the server, and the
    // lines modules send it.
    class Chatter
    {
    public:
        Chatter(RpcClient& client, uint32_t id) : m_client(client), m_id(id) {}

        void Pump(Clock::time_point now)
        {
            while (const auto message = m_client.Receive(0ms))
            {
                const auto line = ReadChatLine(*message);
                if (line && line->first == m_id)
                    m_heard.insert(line->second);
                if (auto scriptLine = ReadScriptLine(*message))
                    m_scriptLines.push_back(std::move(*scriptLine));
            }
            if (!m_stopped && now - m_lastSaid >= 250ms)
            {
                m_lastSaid = now;
                RakNet::BitStream arguments;
                vesk::packets::WriteText(arguments, "line " + std::to_string(m_said++));
                m_client.SendRpc(vesk::rpcs::ChatRpc, RakNet::NetworkID(0), &arguments);
            }
        }

        void Stop() { m_stopped = true; }
        int Said() const { return m_said; }
        bool HeardAll() const { return m_heard.size() == static_cast<size_t>(m_said); }
        const std::vector<std::string>& ScriptLines() const { return m_scriptLines; }

    private:
        RpcClient& m_client;
        uint32_t m_id;
        Clock::time_point m_lastSaid;
        int m_said = 0;
        bool m_stopped = false;
        std::set<std::string> m_heard;
        std::vector<std::string> m_scriptLines;
    };

    // Keeps the player chatting beside the flood for that long, then gives
    // it 30 s to hear its last lines back: whether it heard them all. The
    // flood's length in seconds goes to seconds.
    bool ChatThroughFlood(Chatter& chatter, tools::RpcFlood& flood, Clock::duration length, double& seconds)
    {
        const auto start = Clock::now();
        while (Clock::now() < start + length)
        {
            const auto now = Clock::now();
            chatter.Pump(now);
            flood.Pump(now);
            std::this_thread::sleep_for(2ms);
        }
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        chatter.Stop();
        return PollUntil(
            [&] {
                chatter.Pump(Clock::now());
                return chatter.HeardAll();
            },
            30s);
    }

    TEST_F(HostileClientsProcess, APlayerChatsThroughThreeAttacksAndANewcomerJoinsAfterThem)
    {
        Start("Server.Password = '" + Password + "' Server.MaxPlayers = 50 Server.Timeout = " +
            std::to_string(std::chrono::milliseconds(Timeout).count()));
        uint32_t chatterId = 0;
        auto chatterClient = JoinWithPassword("Chatter", 76561197960287930ull, chatterId);
        Chatter chatter(*chatterClient, chatterId);

        tools::ReservedIdFlood flood;
        ASSERT_TRUE(flood.Connect(port, Password));
        const long before = server->ResidentKilobytes();
        tools::AckStarver starver("127.0.0.3");
        tools::SlotHog hog("127.0.0.2", HogConnections);
        starver.Start(port, Password, "Starver", 76561197960287931ull, Clock::now());
        hog.Start(port, Password, Clock::now());

        const auto pumpAll = [&] {
            const auto now = Clock::now();
            chatter.Pump(now);
            flood.Pump(now);
            starver.Pump(now);
            hog.Pump(now);
            std::this_thread::sleep_for(2ms);
        };
        // The server's output grows by a line per flood message it reports:
        // the condition is looked at every 50 ms, the clients pumped between.
        const auto pumpUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
            const auto deadline = Clock::now() + limit;
            while (!done())
            {
                if (Clock::now() >= deadline)
                    return false;
                const auto look = Clock::now() + 50ms;
                while (Clock::now() < look)
                    pumpAll();
            }
            return true;
        };

        // The hog: every connection it wanted was let in at some time, and
        // all but a few of them were closed at once.
        EXPECT_TRUE(pumpUntil([&] { return hog.Accepted() == HogConnections; }, 60s))
            << hog.Accepted() << " of the hog's connections accepted\n" << server->Output();
        EXPECT_TRUE(pumpUntil([&] { return Count("Refused a connection from 127.0.0.2:") ==
                HogConnections - HeldPerAddress; }, 30s))
            << Count("Refused a connection from 127.0.0.2:") << " refused\n" << server->Output();
        EXPECT_EQ(Count("Refused a connection from 127.0.0.1:"), 0u);

        // The starver: dropped once what it left unacknowledged is older
        // than the time-out, although it never fell silent.
        ASSERT_TRUE(pumpUntil([&] { return starver.Joined(); }, 30s)) << server->Output();
        EXPECT_TRUE(pumpUntil([&] { return Count("Starver left the server") == 1; }, 30s)) << server->Output();
        const auto starved = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - starver.JoinedAt());
        EXPECT_GE(starved, Timeout - 1s) << "dropped " << starved.count() << " ms after it stopped acknowledging";

        // The flood: what the server took in did not stay in its memory.
        const auto floodUntil = Clock::now() + 5s;
        pumpUntil([&] { return Clock::now() >= floodUntil; }, 10s);
        const uint64_t sent = flood.Sent();
        EXPECT_GT(sent, 0u);
        chatter.Stop();
        EXPECT_TRUE(pumpUntil([&] { return flood.Queued() == 0 && chatter.HeardAll(); }, 60s))
            << flood.Queued() << " flood messages unacknowledged; chat lines said: " << chatter.Said() << "\n"
            << server->Output();
        const long grown = server->ResidentKilobytes() - before;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // The sanitizers' own memory hides the server's (see the repeated
        // new-connection test).
        (void)grown;
#else
        EXPECT_LT(grown, static_cast<long>(sent * flood.MessageSize() / 1024 / 4))
            << grown << " kB grown after " << sent << " messages";
#endif
        EXPECT_GT(chatter.Said(), 20);

        // A newcomer still finds a slot, with the hog and the flood connected.
        uint32_t newcomerId = 0;
        auto newcomer = JoinWithPassword("Newcomer", 76561197960287932ull, newcomerId);
        // The log line goes out through the console's queue: it may come
        // after the client has heard it joined.
        EXPECT_TRUE(pumpUntil([&] { return Count("Newcomer joined the server") == 1; }, 30s)) << server->Output();
    }

    // A connection event that a client forges behind a time stamp changes
    // nothing: the player stays one and takes none of its address's places
    // for connections that have not joined, and a connection that has not
    // joined keeps its place. Send receipts from a client are dropped.
    TEST_F(HostileClientsProcess, ConnectionEventsForgedByClientsChangeNothing)
    {
        // Seven slots let one address hold one connection that has not joined.
        Start("Server.Password = '" + Password + "' Server.MaxPlayers = 7");
        const uint8_t forged[] = {ID_NEW_INCOMING_CONNECTION, ID_DISCONNECTION_NOTIFICATION, ID_CONNECTION_LOST};
        for (size_t i = 0; i < std::size(forged); ++i)
        {
            SCOPED_TRACE("forged id " + std::to_string(forged[i]));
            const std::string home = "127.0.0." + std::to_string(10 + i);
            const std::string victimName = "Victim" + std::to_string(i);
            uint32_t victimId = 0;
            auto victim = JoinWithPassword(victimName, 76561197960288000ull + i, victimId, home);
            ASSERT_TRUE(victim->SendRaw(tools::TimeStamped(forged[i])));
            ASSERT_TRUE(Handled(*victim)) << server->Output();
            EXPECT_EQ(Count(victimName + " left the server"), 0u);
            tools::SendChat(*victim, "still here");
            EXPECT_TRUE(victim->WaitFor(
                [&](const ReceivedMessage& m) {
                    const auto line = ReadChatLine(m);
                    return line && line->first == victimId;
                },
                10s))
                << victimName << " is no player any more\n" << server->Output();

            const std::string newcomerName = "Newcomer" + std::to_string(i);
            uint32_t newcomerId = 0;
            auto newcomer = JoinWithPassword(newcomerName, 76561197960288100ull + i, newcomerId, home);
            EXPECT_TRUE(PollUntil([&] { return Count(newcomerName + " joined the server") == 1; }, 10s))
                << server->Output();

            const std::string away = "127.0.0." + std::to_string(20 + i);
            RpcClient holder(away);
            ASSERT_EQ(holder.Connect("127.0.0.1", port, Password, 10s), ID_CONNECTION_REQUEST_ACCEPTED);
            ASSERT_TRUE(holder.SendRaw(tools::TimeStamped(forged[i])));
            ASSERT_TRUE(Handled(holder)) << server->Output();
            RpcClient second(away);
            second.Connect("127.0.0.1", port, Password, 10s);
            EXPECT_TRUE(PollUntil([&] { return Count("Refused a connection from " + away + ":") == 1; }, 10s))
                << server->Output();

            victim->Disconnect();
            newcomer->Disconnect();
        }

        RpcClient receipts("127.0.0.30");
        ASSERT_EQ(receipts.Connect("127.0.0.1", port, Password, 10s), ID_CONNECTION_REQUEST_ACCEPTED);
        for (const std::vector<uint8_t>& message : {std::vector<uint8_t>{ID_SND_RECEIPT_ACKED, 1, 0, 0, 0},
                 std::vector<uint8_t>{ID_SND_RECEIPT_LOSS, 1, 0, 0, 0}, tools::TimeStamped(ID_SND_RECEIPT_ACKED),
                 tools::TimeStamped(ID_SND_RECEIPT_LOSS)})
            ASSERT_TRUE(receipts.SendRaw(message));
        ASSERT_TRUE(Handled(receipts)) << server->Output();
        EXPECT_EQ(Count("Unhandled packet 14 "), 0u);
        EXPECT_EQ(Count("Unhandled packet 15 "), 0u);
    }

    // The module counts the PlayerChat events it sees, and greets a listener
    // with thirty lines of its own.
    const char* const ChatCounter = R"(
local seen = 0
Events:Subscribe('PlayerChat', function(args)
    seen = seen + 1
    print('PlayerChat ' .. seen)
end)
Events:Subscribe('PlayerJoin', function(args)
    if args.player:GetName() == 'Listener' then
        for i = 1, 30 do Chat:Broadcast('notice ' .. i, Color(255, 255, 255)) end
    end
end)
)";

    // A player's lines past its allowance are dropped before the scripts see
    // them, logged once with a sum at the end of the interval; the lines
    // within it keep their order, and a module's own lines are not limited.
    TEST_F(HostileClientsProcess, ChatPastAPlayersAllowanceIsDroppedAndSummed)
    {
        dir.WriteFile("scripts/counter/server/main.lua", ChatCounter);
        Start("Server.Password = '" + Password + "'");
        uint32_t listenerId = 0;
        uint32_t talkerId = 0;
        auto listener = JoinWithPassword("Listener", 76561197960287940ull, listenerId);
        auto talker = JoinWithPassword("Talker", 76561197960287941ull, talkerId);
        const std::string talkerAddress = talker->GetBoundAddress().ToString(true, ':');

        // A line longer than the byte burst, then forty short ones at once.
        tools::SendChat(*talker, std::string(3000, 'y'));
        for (int i = 0; i < 40; ++i)
            tools::SendChat(*talker, "line " + std::to_string(i));
        std::vector<std::string> heard;
        int notices = 0;
        const auto listen = [&](const ReceivedMessage& m) {
            notices += m.IsRpc(vesk::rpcs::ChatMessageRpc) ? 1 : 0;
            const auto line = ReadChatLine(m);
            if (line && line->first == talkerId)
                heard.push_back(line->second);
            return line && line->second == "after the pause";
        };
        // A quiet player saves up its allowance again.
        listener->WaitFor(listen, 2500ms);
        tools::SendChat(*talker, "after the pause");
        ASSERT_TRUE(listener->WaitFor(listen, 10s)) << server->Output();

        ASSERT_GE(heard.size(), 11u);
        EXPECT_EQ(std::vector<std::string>(heard.begin(), heard.begin() + 10),
            (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4", "line 5", "line 6", "line 7",
                "line 8", "line 9"}));
        // Five lines a second more at most, over the pause and the rest.
        EXPECT_LE(heard.size(), 10u + 5 * 4) << heard.size() << " lines relayed";
        EXPECT_EQ(notices, 30);
        EXPECT_EQ(Count("[chat]: <Talker>:"), heard.size());
        EXPECT_EQ(Count("[counter] PlayerChat "), heard.size());
        EXPECT_EQ(Count("Dropped chat lines from Talker (" + talkerAddress +
                      "): more than 5 lines or 1,000 bytes a second"),
            1u)
            << server->Output();
        const size_t dropped = 41 - (heard.size() - 1);
        EXPECT_TRUE(server->WaitForOutput("Dropped chat lines ... and " + std::to_string(dropped - 1) + " more from " +
                talkerAddress + " in the last 10 s",
            20s))
            << server->Output();
    }

    // One player floods the chat with long lines as fast as its link takes
    // them; a player on a 20 kB/s link keeps chatting throughout, the
    // flooder is kicked, and a newcomer joins after it.
    TEST_F(HostileClientsProcess, APlayerOnASlowLinkStaysThroughAChatFlood)
    {
        Start("Server.Password = '" + Password + "'");
        tools::LossyRelay slowLink(port, 0.0, 20261215, 20000);
        uint32_t honestId = 0;
        auto honest = JoinWithPassword("Honest", 76561197960287950ull, honestId, "127.0.0.1", slowLink.Port());
        Chatter chatter(*honest, honestId);
        tools::ChatFlood flood(60000, 100);
        ASSERT_TRUE(flood.Join(port, Password, "Flooder", 76561197960287951ull)) << server->Output();

        // Unchecked, the flood fills the slow player's send queue past its
        // bound within some seconds.
        double seconds = 0;
        EXPECT_TRUE(ChatThroughFlood(chatter, flood, 15s, seconds))
            << chatter.Said() << " lines said\n" << server->Output();
        EXPECT_GT(chatter.Said(), 20);
        EXPECT_TRUE(honest->IsConnected());
        EXPECT_EQ(Count("Honest left the server"), 0u) << server->Output();
        EXPECT_EQ(flood.KickReason(), std::optional<std::string>("You were kicked for flooding the chat"));
        EXPECT_EQ(Count("[chat]: <Flooder>:"), 0u);

        uint32_t newcomerId = 0;
        auto newcomer = JoinWithPassword("Newcomer", 76561197960287952ull, newcomerId);
        EXPECT_TRUE(PollUntil([&] { return Count("Newcomer joined the server") == 1; }, 10s)) << server->Output();
    }

    // One player reports its death, each time by the other player's bullet,
    // and its client's ready message, 2,000 a second in turn: the example
    // mode tells every player of a kill and logs a ready client. A player on
    // a 20 kB/s link keeps chatting throughout, hears of only the kills
    // within the flooder's allowance, and the log stays small.
    TEST_F(HostileClientsProcess, APlayerOnASlowLinkStaysThroughADeathFlood)
    {
        AddExampleMode();
        Start("Server.Password = '" + Password + "'");
        tools::LossyRelay slowLink(port, 0.0, 20261216, 20000);
        uint32_t honestId = 0;
        auto honest = JoinWithPassword("Honest", 76561197960287955ull, honestId, "127.0.0.1", slowLink.Port());
        Chatter chatter(*honest, honestId);
        tools::RpcFlood flood(2000);
        const auto init = flood.Join(port, Password, "Flooder", 76561197960287956ull);
        ASSERT_TRUE(init) << server->Output();
        // [u32 reason: a bullet][u32 killer], to the dying player's own id.
        RakNet::BitStream death;
        death.Write(uint32_t{2});
        death.Write(honestId);
        flood.Add(vesk::rpcs::DeathRpc, init->networkId, death);
        RakNet::BitStream ready;
        tools::WriteScriptMessage(ready, "freeroam", "Freeroam.Ready", "{version = 1}");
        flood.Add(vesk::rpcs::ClientNetworkEventRpc, RakNet::NetworkID(0), ready);
        ASSERT_TRUE(server->WaitForOutput("Flooder joined the server", 10s)) << server->Output();
        const size_t logBefore = server->Output().size();

        // Unchecked, the kills alone fill the slow player's link eight times
        // over.
        double seconds = 0;
        EXPECT_TRUE(ChatThroughFlood(chatter, flood, 15s, seconds))
            << chatter.Said() << " lines said\n" << server->Output().substr(0, 4000);
        EXPECT_GT(flood.Sent(), 10000u);
        EXPECT_GT(chatter.Said(), 20);
        EXPECT_TRUE(honest->IsConnected());
        EXPECT_EQ(Count("Honest left the server"), 0u);

        const auto& lines = chatter.ScriptLines();
        const auto kills = std::count(lines.begin(), lines.end(), "Honest killed Flooder");
        // Five at once, then one a second, and a few seconds for reports
        // still on their way when the flood ended.
        EXPECT_GE(kills, 5);
        EXPECT_LE(kills, 5 + static_cast<long>(seconds) + 5) << "over " << seconds << " s";
        EXPECT_EQ(Count("[freeroam] Flooder's client is ready (version 1)"), 1u);
        // Each kind of drop is written in full once in each 10 s, the rest
        // summed.
        for (const std::string kind : {"Dropped death reports", "Dropped script messages"})
        {
            EXPECT_GE(Count(kind + " from Flooder"), 1u) << kind;
            EXPECT_LE(Count(kind + " from Flooder"), 2u) << kind;
        }
        // The chat lines, the drop lines and their sums.
        const size_t logged = server->Output().size() - logBefore;
        EXPECT_LT(logged, 16000u) << server->Output().substr(logBefore, 4000);
        std::cout << "[ figures  ] log grew by " << logged << " bytes; " << kills << " kills told over " << seconds
                  << " s" << std::endl;
    }

    // Messages that cost a log line each: a connection that never joins
    // sends thousands of an id nobody handles, a player thousands of syncs
    // that are dropped for their NaNs. Each is logged once, and its sum when its interval ends.
    TEST_F(HostileClientsProcess, MessagesThatEachCostALogLineAreLoggedOnceAndSummed)
    {
        Start("Server.Password = '" + Password + "'");
        constexpr int Messages = 3000;
        RpcClient stranger("127.0.0.40");
        ASSERT_EQ(stranger.Connect("127.0.0.1", port, Password, 10s), ID_CONNECTION_REQUEST_ACCEPTED);
        uint32_t id = 0;
        auto player = JoinWithPassword("Walker", 76561197960287960ull, id, "127.0.0.41");

        // Dead first: each sync after it that brings the player back to
        // life spawns it, and the spawn refuses to send on a NaN rotation.
        vesk::packets::OnFootSyncPacket sync;
        sync.hasPlayerId = false;
        sync.body.health = 0.0f;
        tools::SendOnFootSync(*player, sync.body);
        const float nan = std::nanf("");
        sync.body.transform.rotation = Eigen::Quaternionf(nan, nan, nan, nan);
        sync.body.health = 100.0f;
        RakNet::BitStream revived;
        sync.Serialize(revived);

        struct Case
        {
            RpcClient& client;
            std::vector<uint8_t> message;
            std::string line;
            std::string kind;
        };
        const Case cases[] = {
            {stranger, {100, 1, 2, 3}, "Unhandled packet 100 from ", "Unhandled packet"},
            {*player, std::vector<uint8_t>(revived.GetData(), revived.GetData() + revived.GetNumberOfBytesUsed()),
                "Dropped message 135 from ", "Dropped message"},
        };
        for (const Case& c : cases)
            for (int i = 0; i < Messages; ++i)
                ASSERT_TRUE(c.client.SendRaw(c.message));
        for (const Case& c : cases)
        {
            const std::string sender = c.client.GetBoundAddress().ToString(true, ':');
            SCOPED_TRACE(c.line);
            EXPECT_TRUE(server->WaitForOutput(c.kind + " ... and 2,999 more from " + sender + " in the last 10 s", 30s))
                << server->Output().substr(0, 4000);
            EXPECT_EQ(Count(c.line + sender), 1u);
        }
    }

    // A hundred players stop acknowledging while one floods the chat with
    // the short lines it can send fastest: the chat allowance keeps what
    // waits for the hundred, within the time-out that ends them, small.
    TEST_F(HostileClientsProcess, AChatFloodToPlayersThatStopAcknowledgingLeavesMemorySmall)
    {
        // Twenty seconds before the starved players are dropped.
        Start("Server.Password = '" + Password + "' Server.MaxPlayers = 200 Server.Timeout = 20000");
        constexpr int Starved = 100;
        std::vector<std::unique_ptr<tools::AckStarver>> starvers;
        for (int i = 0; i < Starved; ++i)
        {
            // An address of its own each: the hundred connect at once.
            starvers.push_back(std::make_unique<tools::AckStarver>("127.0.1." + std::to_string(i + 1)));
            starvers.back()->Start(port, Password, "Starved" + std::to_string(i), 76561197960289000ull + i,
                Clock::now());
        }
        const auto pumpStarvers = [&] {
            for (auto& starver : starvers)
                starver->Pump(Clock::now());
        };
        ASSERT_TRUE(PollUntil(
            [&] {
                pumpStarvers();
                return std::all_of(
                    starvers.begin(), starvers.end(), [](const auto& starver) { return starver->Joined(); });
            },
            60s))
            << server->Output();
        const long before = server->ResidentKilobytes();

        tools::ChatFlood flood;
        ASSERT_TRUE(flood.Join(port, Password, "Flooder", 76561197960288999ull)) << server->Output();
        // Well within the time-out of the first starved player.
        const auto floodUntil = Clock::now() + 12s;
        long peak = before;
        while (Clock::now() < floodUntil)
        {
            flood.Pump(Clock::now());
            pumpStarvers();
            peak = std::max(peak, server->ResidentKilobytes());
            std::this_thread::sleep_for(2ms);
        }
        const long grown = peak - before;
        std::cout << "[ figures  ] resident " << before / 1024 << " MB before the flood, at most " << peak / 1024
                  << " MB during it (" << flood.Sent() << " lines sent)" << std::endl;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        (void)grown;
#else
        EXPECT_LT(grown, 64 * 1024) << grown << " kB grown";
#endif
    }

    // One address sends only the second open-connection request from more
    // ports than the server has entries, every 200 ms. It gets a few of the
    // entries kept for handshakes and is refused the rest, and a player from
    // another address joins while it goes on.
    TEST_F(HostileClientsProcess, OneAddressStartingHandshakesOnEveryPortLeavesRoomForAPlayer)
    {
        constexpr size_t HogPorts = 400;
        Start("Server.MaxPlayers = 32");
        tools::HandshakeHog hog("127.0.0.4", HogPorts);
        hog.Start(port, Clock::now());
        Background attack([&](Clock::time_point now) { hog.Pump(now); });
        // Every port has asked at least twice, so the server holds what it
        // will hold of the hog's.
        ASSERT_TRUE(vesk::test::PollUntil([&] { return hog.Rounds() >= 3; }, 30s));

        RpcClient player;
        EXPECT_TRUE(JoinOver(player, "", "Player", 76561197960287940ull)) << server->Output();
        attack.Stop();
        EXPECT_TRUE(PollUntil([&] { return Count("Player joined the server") == 1; }, 10s)) << server->Output();
        EXPECT_GT(hog.Refusals(), 0u) << hog.Replies() << " replies";
    }

    // A client that starts again (a crash, a retry after loss) comes from the
    // address and port of a connection the server still holds, with another
    // GUID: a handshake left over is replaced at once, and a player whose
    // client has been silent for a few seconds leaves and the newcomer gets
    // in, long before the old connection would time out.
    TEST_F(HostileClientsProcess, AClientThatStartsAgainOnItsPortGetsIn)
    {
        Start("Server.Timeout = 60000");

        // A handshake that never went on to the connection request.
        uint16_t handshakePort = 0;
        {
            vesk::tools::RawRakNetClient opened(port);
            ASSERT_TRUE(opened.Open(Clock::now() + 10s)) << server->Output();
            handshakePort = opened.LocalPort();
        }
        RpcClient afterHandshake("127.0.0.1", handshakePort);
        EXPECT_EQ(afterHandshake.Connect("127.0.0.1", port, "", 5s), ID_CONNECTION_REQUEST_ACCEPTED)
            << server->Output();

        // A player whose client stops without a word.
        uint16_t playerPort = 0;
        {
            RpcClient crashed("127.0.0.5");
            ASSERT_TRUE(JoinOver(crashed, "", "Restarter", 76561197960287941ull));
            playerPort = crashed.GetBoundAddress().GetPort();
            crashed.GetPeer()->Shutdown(0);
        }
        // The client tries again, each time as a new peer, until it gets in.
        std::unique_ptr<RpcClient> again;
        const auto deadline = Clock::now() + 30s;
        uint8_t answer = 0;
        while (answer != ID_CONNECTION_REQUEST_ACCEPTED && Clock::now() < deadline)
        {
            // The port is free again only once the last try's peer is gone.
            again.reset();
            again = std::make_unique<RpcClient>("127.0.0.5", playerPort);
            answer = again->Connect("127.0.0.1", port, "", 5s);
            EXPECT_TRUE(answer == ID_CONNECTION_REQUEST_ACCEPTED || answer == ID_ALREADY_CONNECTED)
                << static_cast<int>(answer);
        }
        ASSERT_EQ(answer, ID_CONNECTION_REQUEST_ACCEPTED) << server->Output();
        EXPECT_TRUE(vesk::test::PollUntil([&] { return Count("Restarter left the server") == 1; }, 10s))
            << server->Output();
        tools::SendRequestJoin(*again, tools::MakeJoinRequest("Restarter", 76561197960287941ull));
        EXPECT_TRUE(again->WaitFor([](const ReceivedMessage& m) { return tools::ReadInit(m).has_value(); }, 30s))
            << server->Output();
        EXPECT_TRUE(PollUntil([&] { return Count("Restarter joined the server") == 2; }, 10s))
            << server->Output();
    }

    // One address guesses the password, four guesses at a time. After a few
    // wrong ones its attempts are refused unchecked, even the right password;
    // the right password from another address gets in at once, and the
    // guesses are logged with a count per address.
    TEST_F(HostileClientsProcess, PasswordGuessesFromOneAddressAreHeldBackAndLogged)
    {
        Start("Server.Password = '" + Password + "'");
        tools::PasswordGuesser guesser("127.0.0.7", 4);
        guesser.Start(port, Clock::now());
        Background attack([&](Clock::time_point now) { guesser.Pump(now); });
        ASSERT_TRUE(vesk::test::PollUntil([&] { return guesser.Answered() >= 20; }, 30s)) << server->Output();

        RpcClient sameAddress("127.0.0.7");
        EXPECT_EQ(sameAddress.Connect("127.0.0.1", port, Password, 10s), ID_INVALID_PASSWORD);

        RpcClient player("127.0.0.8");
        EXPECT_TRUE(JoinOver(player, Password, "Player", 76561197960287942ull));

        // Someone who mistypes twice gets in with the right password at once.
        for (int typo = 0; typo < 2; ++typo)
        {
            RpcClient mistyped("127.0.0.9");
            EXPECT_EQ(mistyped.Connect("127.0.0.1", port, "letmeon", 10s), ID_INVALID_PASSWORD);
        }
        RpcClient typist("127.0.0.9");
        EXPECT_EQ(typist.Connect("127.0.0.1", port, Password, 10s), ID_CONNECTION_REQUEST_ACCEPTED);

        EXPECT_TRUE(vesk::test::PollUntil([&] { return Count("Wrong passwords from 127.0.0.7 in the last 10 s: ") >= 1; }, 30s))
            << server->Output();
        EXPECT_TRUE(vesk::test::PollUntil([&] { return Count("Wrong passwords from 127.0.0.9 in the last 10 s: ") >= 1; }, 30s))
            << server->Output();
        attack.Stop();
    }

    // Handshakes have entries beyond the players' own, so several may finish
    // at the moment the last slot goes: one more than the slots never becomes
    // a player.
    TEST_F(HostileClientsProcess, HandshakesFinishingTogetherNeverOutnumberTheSlots)
    {
        constexpr size_t Slots = 4;
        constexpr size_t Clients = 12;
        Start("Server.MaxPlayers = " + std::to_string(Slots));
        std::vector<std::unique_ptr<tools::ThinLink>> links;
        std::vector<bool> settled(Clients, false);
        size_t connected = 0;
        const auto now = Clock::now();
        for (size_t i = 0; i < Clients; ++i)
        {
            links.push_back(std::make_unique<tools::ThinLink>("127.0.2." + std::to_string(i + 1)));
            links.back()->Connect(port, "", now);
        }
        const auto allSettled = [&] {
            for (size_t i = 0; i < Clients; ++i)
            {
                while (const auto message = links[i]->Receive(Clock::now()))
                {
                    if (message->id == ID_CONNECTION_REQUEST_ACCEPTED)
                        ++connected;
                    settled[i] = true;
                }
            }
            return std::count(settled.begin(), settled.end(), true) == static_cast<long>(Clients);
        };
        EXPECT_TRUE(vesk::test::PollUntil(allSettled, 30s)) << server->Output();
        EXPECT_EQ(connected, Slots);
    }
}

