// The real server under attacks on its network layer, beside players who
// keep playing and newcomers who join: a connection that never joins and
// floods large messages of a handshake id, a player that stops acknowledging
// while it keeps sending, one address that opens more connections than the
// server has slots and never joins; connection events forged behind a time
// stamp; chat floods, and death reports the example mode tells everyone of;
// messages that each cost a log line. Then attacks on the handshake, one at a
// time, while a player from another address joins: one address that starts
// handshakes from hundreds of ports, one that parks accepted handshakes, and
// one that guesses the password; clients that start again on the port of a
// connection the server still holds, and handshakes that race for the last
// slot. Password guesses at a server without a password, and from thousands
// of addresses; a host that churns connections; and the sums of the log
// written at stop. Last, senders that forge source addresses: phantom
// players, and a forged start over on a stalled player's port.
#include "lib/ForgedSource.h"
#include "lib/HostileClients.h"
#include "lib/JoinClient.h"
#include "lib/LossyRelay.h"
#include "lib/RawRakNetClient.h"
#include "lib/RpcClient.h"
#include "lib/ScriptMessage.h"
#include "lib/ThinLink.h"
#include "support/LoopbackServer.h"

#include "net/RpcIds.h"
#include "net/packets/SyncPackets.h"
#include "net/packets/WireFormat.h"

#include "MessageIdentifiers.h"
#include "RakPeerInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
        // a message of an unknown id after it, the first from the client's
        // address in the log's interval, is logged.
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

    // How many of a kind of line the server's log holds for a sender: the
    // lines written in full (those that hold line; none for an empty one) and
    // those summed up ("<kind> ... and 1,234 more from <sender> in the last
    // 10 s").
    size_t Logged(const std::string& log, const std::string& line, const std::string& kind, const std::string& sender)
    {
        size_t total = 0;
        for (size_t at = line.empty() ? std::string::npos : log.find(line); at != std::string::npos;
             at = log.find(line, at + 1))
            ++total;
        const std::string sum = kind + " ... and ";
        for (size_t at = log.find(sum); at != std::string::npos; at = log.find(sum, at + 1))
        {
            size_t end = at + sum.size();
            std::string digits;
            for (; end < log.size() && (std::isdigit(static_cast<unsigned char>(log[end])) || log[end] == ','); ++end)
                if (log[end] != ',')
                    digits += log[end];
            const std::string tail = " more from " + sender + " in the last ";
            if (!digits.empty() && log.compare(end, tail.size(), tail) == 0)
                total += std::stoull(digits);
        }
        return total;
    }

    // The loopback addresses 127.1.x.y, one for each of count guessers.
    std::vector<std::string> ManyAddresses(size_t count)
    {
        std::vector<std::string> addresses;
        for (size_t i = 0; i < count; ++i)
            addresses.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
        return addresses;
    }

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
        // The refusals are logged once and summed at the interval's end.
        const auto refused = [&] {
            return Logged(
                server->Output(), "Refused a connection from 127.0.0.2:", "Refused a connection", "127.0.0.2");
        };
        EXPECT_TRUE(pumpUntil([&] { return refused() == HogConnections - HeldPerAddress; }, 30s))
            << refused() << " refused\n" << server->Output();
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
            // Summed per address: a client that sends from new ports each
            // time costs no more lines.
            EXPECT_TRUE(server->WaitForOutput(
                c.kind + " ... and 2,999 more from " + c.client.GetBoundAddress().ToString(false) + " in the last 10 s",
                30s))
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
    // ports than the server has entries, every 200 ms. Its handshakes never
    // show that they receive, so they only push out one another: a player
    // from another address joins while it goes on, and so does one from the
    // same address (its owner, when a forger sends them).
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
        RpcClient owner("127.0.0.4");
        EXPECT_TRUE(JoinOver(owner, "", "Owner", 76561197960287939ull)) << server->Output();
        attack.Stop();
        EXPECT_TRUE(PollUntil([&] { return Count("Player joined the server") == 1; }, 10s)) << server->Output();
        EXPECT_TRUE(PollUntil([&] { return Count("Owner joined the server") == 1; }, 10s)) << server->Output();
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

    // One address parks handshakes: each of its sockets, every 9 s, starts
    // a connection with a new GUID, is accepted and never takes the last
    // step. Unfinished handshakes hold no player's slot, so a player from
    // another address gets in on a server with as many slots as the
    // address parks.
    TEST_F(HostileClientsProcess, HandshakesParkedByOneAddressLeaveThePlayersTheirSlots)
    {
        constexpr size_t Slots = 16;
        constexpr int Tries = 12;
        Start("Server.MaxPlayers = " + std::to_string(Slots));
        tools::HandshakeHog parker("127.0.0.4", Slots, tools::HandshakeHog::Step::ConnectionRequest, 9s);
        parker.Start(port, Clock::now());
        Background attack([&](Clock::time_point now) { parker.Pump(now); });
        ASSERT_TRUE(PollUntil([&] { return parker.Accepts() >= Slots; }, 20s))
            << parker.Accepts() << " accepted\n" << server->Output();

        int joined = 0;
        for (int i = 0; i < Tries; ++i)
        {
            RpcClient player;
            if (player.Connect("127.0.0.1", port, "", 5s) != ID_CONNECTION_REQUEST_ACCEPTED)
                continue;
            tools::SendRequestJoin(player, tools::MakeJoinRequest("Player" + std::to_string(i), 76561197960287950ull + i));
            if (player.WaitFor([](const ReceivedMessage& m) { return tools::ReadInit(m).has_value(); }, 10s))
                ++joined;
            player.Disconnect();
        }
        attack.Stop();
        EXPECT_GE(joined, 10) << "of " << Tries << "\n" << server->Output();
    }

    // Handshakes have entries beyond the players' own, so several may finish
    // at the moment the last slot goes: no more than the slots become
    // players, and each of the others hears at once, in a form the client's
    // network library hands to the game, that it is out.
    TEST_F(HostileClientsProcess, HandshakesFinishingTogetherNeverOutnumberTheSlots)
    {
        constexpr size_t Slots = 4;
        constexpr size_t Clients = 12;
        // Far shorter than the clients' own 10 s time limit for an answer.
        constexpr auto Told = 3s;
        Start("Server.MaxPlayers = " + std::to_string(Slots));
        struct Racer
        {
            std::unique_ptr<RpcClient> client;
            bool accepted = false;
            std::optional<Clock::duration> refusedAfter;
            uint8_t refusal = 0;
        };
        std::vector<Racer> racers(Clients);
        const auto start = Clock::now();
        for (size_t i = 0; i < Clients; ++i)
        {
            racers[i].client = std::make_unique<RpcClient>("127.0.2." + std::to_string(i + 1));
            ASSERT_TRUE(racers[i].client->BeginConnect("127.0.0.1", port, "", 10s));
        }
        const auto read = [&] {
            for (Racer& racer : racers)
            {
                while (const auto message = racer.client->Receive(0ms))
                {
                    if (message->id == ID_CONNECTION_REQUEST_ACCEPTED)
                        racer.accepted = true;
                    else if (!racer.refusedAfter && message->id < ID_USER_PACKET_ENUM)
                    {
                        racer.refusedAfter = Clock::now() - start;
                        racer.refusal = message->id;
                    }
                }
            }
        };
        const auto settled = [&] {
            read();
            return std::all_of(racers.begin(), racers.end(),
                [](const Racer& racer) { return racer.accepted || racer.refusedAfter; });
        };
        EXPECT_TRUE(PollUntil(settled, 30s)) << server->Output();
        // A refusal after the acceptance comes within a round trip of it.
        const auto waitUntil = Clock::now() + Told;
        while (Clock::now() < waitUntil)
        {
            read();
            std::this_thread::sleep_for(10ms);
        }
        size_t connected = 0;
        for (const Racer& racer : racers)
        {
            if (!racer.refusedAfter)
            {
                ++connected;
                continue;
            }
            EXPECT_LT(*racer.refusedAfter, Told) << static_cast<int>(racer.refusal);
            EXPECT_TRUE(racer.refusal == ID_NO_FREE_INCOMING_CONNECTIONS ||
                        racer.refusal == ID_DISCONNECTION_NOTIFICATION)
                << static_cast<int>(racer.refusal);
        }
        EXPECT_EQ(connected, Slots) << server->Output();
    }

    // Players made up from forged addresses that nothing binds: each sends
    // the whole handshake and its join blindly; half of them keep the
    // connection alive with blind acknowledgements, half acknowledge
    // nothing. None shows that it receives what the server sends there, so
    // none becomes a player, and a real player gets in on a server with as
    // many slots as there are phantoms of either kind.
    TEST_F(HostileClientsProcess, PhantomPlayersFromForgedAddressesTakeNoSlot)
    {
        if (!tools::ForgedSource::Available())
            GTEST_SKIP() << "forging source addresses needs raw sockets (root)";
        constexpr size_t Slots = 8;
        Start("Server.MaxPlayers = " + std::to_string(Slots));
        tools::ForgedSource forger;
        std::vector<tools::BlindPhantom> phantoms;
        for (size_t i = 0; i < 2 * Slots; ++i)
        {
            phantoms.emplace_back(forger, "127.9.0." + std::to_string(i + 1), 40000, "Phantom" + std::to_string(i),
                76561197960288000ull + i, i % 2 == 0);
            phantoms.back().Start(port, Clock::now());
        }
        std::atomic<uint64_t> rounds{0};
        Background attack([&](Clock::time_point now) {
            for (tools::BlindPhantom& phantom : phantoms)
                phantom.Pump(now);
            ++rounds;
        });
        // Every phantom has sent its handshake, its join and a few
        // acknowledgements, with time to spare for the server to take them.
        ASSERT_TRUE(PollUntil([&] { return rounds >= 1000; }, 30s));

        RpcClient player;
        EXPECT_TRUE(JoinOver(player, "", "Player", 76561197960287960ull)) << server->Output();
        attack.Stop();
        EXPECT_EQ(Count("Phantom"), 0u) << server->Output();
    }

    // A player whose client has been silent for a few seconds (a stall, not
    // a crash: Server.Timeout allows a minute), and a sender that forges the
    // player's address and port starts a new connection there again and
    // again. The forger never sees the server's replies, so it cannot show
    // that it is the client there, and the player stays.
    TEST_F(HostileClientsProcess, AForgedStartOverOnAPlayersPortLeavesThePlayerIn)
    {
        if (!tools::ForgedSource::Available())
            GTEST_SKIP() << "forging source addresses needs raw sockets (root)";
        Start("Server.Timeout = 60000");
        tools::ThinLink link("127.0.0.5");
        link.Connect(port, "", Clock::now());
        std::optional<ReceivedMessage> init;
        const auto joined = [&] {
            while (const auto message = link.Receive(Clock::now()))
            {
                if (message->id == ID_CONNECTION_REQUEST_ACCEPTED)
                    tools::SendRequestJoin(link, tools::MakeJoinRequest("Stalled", 76561197960287961ull));
                if (tools::ReadInit(*message))
                    init = message;
            }
            return init.has_value();
        };
        ASSERT_TRUE(PollUntil(joined, 20s)) << server->Output();
        const uint32_t id = tools::ReadInit(*init)->id;

        // The client stalls: it reads, sends and acknowledges nothing for
        // longer than the server lets a client be silent before a newcomer
        // on its port may show it is that client started again.
        std::this_thread::sleep_for(6s);
        tools::ForgedSource forger;
        tools::ForgedStartOver startOver(forger, "127.0.0.5", link.LocalPort());
        startOver.Start(port, Clock::now());
        ASSERT_TRUE(PollUntil([&] {
            startOver.Pump(Clock::now());
            return startOver.Sent() >= 10;
        }, 10s));

        // The client goes on: its player is still there and speaks.
        RakNet::BitStream arguments;
        vesk::packets::WriteText(arguments, "still here");
        link.SendRpc(vesk::rpcs::ChatRpc, RakNet::NetworkID(0), &arguments);
        bool heard = false;
        EXPECT_TRUE(PollUntil([&] {
            while (const auto message = link.Receive(Clock::now()))
            {
                const auto line = ReadChatLine(*message);
                heard = heard || (line && line->first == id && line->second == "still here");
            }
            return heard;
        }, 10s)) << server->Output();
        EXPECT_EQ(Count("Stalled left the server"), 0u) << server->Output();
    }

    // A server without a password has nothing to guess. An address that
    // sends passwords anyway is refused each time, as the network library
    // always did, but nothing is held against it: a player from there, who
    // sends none, joins at once, and no wrong passwords are logged.
    TEST_F(HostileClientsProcess, APasswordlessServerHoldsNothingAgainstAnAddressThatSentPasswords)
    {
        Start();
        tools::PasswordGuesser guesser("127.0.0.70", 4);
        const auto began = Clock::now();
        guesser.Start(port, began);
        {
            // Four seconds of guessing would have armed a wait until the
            // seventh second.
            Background attack([&](Clock::time_point now) { guesser.Pump(now); });
            ASSERT_TRUE(PollUntil([&] { return guesser.Answered() >= 20 && Clock::now() - began >= 4s; }, 30s))
                << server->Output();
        }
        RpcClient player("127.0.0.70");
        EXPECT_TRUE(JoinOver(player, "", "Player", 76561197960287970ull)) << server->Output();
        server->WriteLine("quit");
        ASSERT_EQ(server->WaitForExit(), 0) << server->Output();
        EXPECT_EQ(Count("Wrong passwords"), 0u) << server->Output();
        server.reset();
    }

    // A guesser waits out a back-off of 16 s while 4,200 other addresses
    // give one wrong password each, more than the 4,096 the server keeps
    // records of. The records that make room are those of the new addresses
    // quiet longest, never the guesser's: its right password is still
    // refused. The log has a line for each of the ten addresses that tried
    // most in an interval, one for the rest, and one for the records dropped.
    TEST_F(HostileClientsProcess, AGuesserKeepsItsBackOffWhileThousandsOfAddressesGuessAndTheLogStaysShort)
    {
        Start("Server.Password = '" + Password + "'");
        tools::PasswordGuesser guesser("127.0.0.7", 4);
        const auto began = Clock::now();
        guesser.Start(port, began);
        {
            // Wrong passwords at 0, 1, 3, 7 and 15 s: the last one's wait
            // ends 31 s after the first.
            Background attack([&](Clock::time_point now) { guesser.Pump(now); });
            ASSERT_TRUE(PollUntil([&] { return Clock::now() - began >= 17s; }, 30s));
        }
        const auto waitEnds = began + 30s;

        const auto flooding = Clock::now();
        const size_t logBefore = server->Output().size();
        constexpr size_t Addresses = 4200;
        tools::PasswordGuesser many(ManyAddresses(Addresses), 64, Addresses);
        many.Start(port, flooding);
        {
            Background flood([&](Clock::time_point now) { many.Pump(now); });
            ASSERT_TRUE(PollUntil([&] { return many.Done(); }, 60s)) << many.Answered() << " answered";
        }
        EXPECT_EQ(many.Answered(), Addresses);
        const auto flooded = Clock::now();
        ASSERT_LT(flooded, waitEnds) << "the guesses took longer than the guesser's wait: "
                                     << std::chrono::duration_cast<std::chrono::seconds>(flooded - flooding).count()
                                     << " s";

        RpcClient sameAddress("127.0.0.7");
        EXPECT_EQ(sameAddress.Connect("127.0.0.1", port, Password, 10s), ID_INVALID_PASSWORD);

        // Every record past the 4,096 made room, and it was said.
        const std::string dropped = "Wrong passwords came from more addresses than the 4,096 whose back-off is kept: "
                                    "the records of ";
        const auto droppedRecords = [&] {
            const std::string log = server->Output();
            size_t total = 0;
            for (size_t at = log.find(dropped); at != std::string::npos; at = log.find(dropped, at + 1))
                total += std::stoull(log.substr(at + dropped.size()));
            return total;
        };
        EXPECT_TRUE(PollUntil([&] { return droppedRecords() == Addresses + 1 - 4096; }, 30s))
            << droppedRecords() << "\n" << server->Output().substr(logBefore, 8000);
        EXPECT_TRUE(PollUntil([&] { return Count(" other addresses in the last 10 s: ") >= 1; }, 30s))
            << server->Output().substr(logBefore, 8000);
        const auto intervals = (Clock::now() - flooding) / 10s + 2;
        EXPECT_LE(Count("Wrong passwords from 127.1."), static_cast<size_t>(10 * intervals))
            << server->Output().substr(logBefore, 8000);
    }

    // One host connects and leaves again and again, each time from a new
    // port, and sends a message of an unknown id on each connection; another
    // holds as many connections as may wait to join and churns beside them,
    // each refused. Before, every connection wrote its lines; now they are
    // written once and summed per host.
    TEST_F(HostileClientsProcess, AHostChurningConnectionsFromNewPortsIsLoggedOnceAndSummed)
    {
        Start();
        std::vector<std::unique_ptr<RpcClient>> held;
        for (size_t i = 0; i < HeldPerAddress; ++i)
        {
            held.push_back(std::make_unique<RpcClient>("127.0.0.51"));
            ASSERT_EQ(held.back()->Connect("127.0.0.1", port, "", 10s), ID_CONNECTION_REQUEST_ACCEPTED);
        }
        const size_t logBefore = server->Output().size();
        const auto began = Clock::now();
        // Fewer at once than an address may have waiting to join.
        tools::ConnectionChurn leaving("127.0.0.50", 4);
        tools::ConnectionChurn refused("127.0.0.51", 8);
        leaving.Start(port, began);
        refused.Start(port, began);
        constexpr uint64_t Connections = 200;
        ASSERT_TRUE(PollUntil(
            [&] {
                leaving.Pump(Clock::now());
                refused.Pump(Clock::now());
                return leaving.Accepted() >= Connections && refused.Accepted() >= Connections;
            },
            60s))
            << leaving.Accepted() << " and " << refused.Accepted() << " accepted\n" << server->Output();
        const auto churned = Clock::now();
        for (auto& client : held)
            client->Disconnect();

        // Each kind of line (accepted, refused, unhandled, for each host)
        // once in full and once summed up in each interval at most.
        const std::string during = server->Output().substr(logBefore);
        const auto intervals = (churned - began) / 10s + 2;
        const auto lines = std::count(during.begin(), during.end(), '\n');
        EXPECT_LE(lines, 2 * 5 * intervals) << during;

        // The sums come when the intervals end. The full line of an accepted
        // connection names no address: all are counted, the held ones too.
        struct Sum
        {
            std::string line;
            std::string kind;
            std::vector<std::string> hosts;
            uint64_t expected;
        };
        const Sum sums[] = {
            {"| Connection accepted\n", "Connection accepted", {"127.0.0.50", "127.0.0.51"},
                HeldPerAddress + leaving.Accepted() + refused.Accepted()},
            {"Refused a connection from 127.0.0.51:", "Refused a connection", {"127.0.0.51"}, refused.Accepted()},
            {"Unhandled packet 200 from 127.0.0.50:", "Unhandled packet", {"127.0.0.50"}, leaving.Accepted()},
        };
        for (const Sum& sum : sums)
        {
            SCOPED_TRACE(sum.kind);
            const auto logged = [&] {
                const std::string log = server->Output();
                size_t total = 0;
                for (size_t i = 0; i < sum.hosts.size(); ++i)
                    total += Logged(log, i == 0 ? sum.line : "", sum.kind, sum.hosts[i]);
                return total;
            };
            EXPECT_TRUE(PollUntil([&] { return logged() == sum.expected; }, 30s))
                << logged() << " of " << sum.expected << "\n" << server->Output().substr(logBefore);
        }
    }

    // Counts that wait for the end of their interval are written when the
    // server stops before it: unhandled messages, dropped chat lines,
    // connections and wrong passwords.
    TEST_F(HostileClientsProcess, CountsWaitingForTheirSummaryAreWrittenAtStop)
    {
        Start("Server.Password = '" + Password + "'");
        // Fifty unknown messages, then a join on the same connection: once the
        // player is in, the server has handled them all.
        RpcClient stranger("127.0.0.60");
        ASSERT_EQ(stranger.Connect("127.0.0.1", port, Password, 10s), ID_CONNECTION_REQUEST_ACCEPTED);
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(stranger.SendRaw(std::vector<uint8_t>{200}));
        tools::SendRequestJoin(stranger, tools::MakeJoinRequest("Stranger", 76561197960287980ull));
        ASSERT_TRUE(stranger.WaitFor([](const ReceivedMessage& m) { return tools::ReadInit(m).has_value(); }, 30s))
            << server->Output();
        uint32_t id = 0;
        auto second = JoinWithPassword("Second", 76561197960287981ull, id, "127.0.0.60");

        // Thirty chat lines at once, ten past the allowance's burst at least.
        auto talker = JoinWithPassword("Talker", 76561197960287982ull, id, "127.0.0.61");
        for (int i = 0; i < 30; ++i)
            tools::SendChat(*talker, "line " + std::to_string(i));
        ASSERT_TRUE(Handled(*talker)) << server->Output();

        for (int i = 0; i < 2; ++i)
        {
            RpcClient mistyped("127.0.0.62");
            EXPECT_EQ(mistyped.Connect("127.0.0.1", port, "letmeon", 10s), ID_INVALID_PASSWORD);
        }

        server->WriteLine("quit");
        ASSERT_EQ(server->WaitForExit(), 0) << server->Output();
        const std::string log = dir.ReadFile("server.log");
        const std::string talkerSender = talker->GetBoundAddress().ToString(true, ':');
        EXPECT_EQ(Logged(log, "Unhandled packet 200 from 127.0.0.60:", "Unhandled packet", "127.0.0.60"), 50u) << log;
        EXPECT_EQ(Logged(log, "", "Connection accepted", "127.0.0.60"), 1u) << log;
        EXPECT_GE(Logged(log, "Dropped chat lines from Talker", "Dropped chat lines", talkerSender), 10u) << log;
        EXPECT_NE(log.find("Wrong passwords from 127.0.0.62 in the last "), std::string::npos) << log;
        EXPECT_NE(log.find(": 2 (0 refused unchecked during its back-off)"), std::string::npos) << log;
        server.reset();
    }
}

