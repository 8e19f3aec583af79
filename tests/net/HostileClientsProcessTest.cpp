// The real server under three attacks on its network layer at once, beside a
// player who keeps chatting throughout and a newcomer who joins at the end:
// a connection that never joins and floods large messages of a handshake id,
// a player that stops acknowledging while it keeps sending, and one address
// that opens more connections than the server has slots and never joins.
#include "lib/HostileClients.h"
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/LoopbackServer.h"

#include "net/RpcIds.h"
#include "net/packets/WireFormat.h"

#include "MessageIdentifiers.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>

namespace
{
    using namespace std::chrono_literals;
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
        std::unique_ptr<RpcClient> JoinWithPassword(const std::string& name, uint64_t steamId, uint32_t& id)
        {
            auto client = std::make_unique<RpcClient>();
            EXPECT_EQ(client->Connect("127.0.0.1", port, Password, 10s), ID_CONNECTION_REQUEST_ACCEPTED)
                << server->Output();
            tools::SendRequestJoin(*client, tools::MakeJoinRequest(name, steamId));
            const auto init = client->WaitFor([](const ReceivedMessage& m) { return tools::ReadInit(m).has_value(); },
                30s);
            EXPECT_TRUE(init) << name << " did not join\n" << server->Output();
            if (init)
                id = tools::ReadInit(*init)->id;
            return client;
        }
    };

    // A player's chat line, said and heard back from the server.
    class Chatter
    {
    public:
        Chatter(RpcClient& client, uint32_t id) : m_client(client), m_id(id) {}

        void Pump(Clock::time_point now)
        {
            while (const auto message = m_client.Receive(0ms))
            {
                if (!message->IsRpc(vesk::rpcs::ChatRpc))
                    continue;
                auto stream = message->Arguments();
                uint32_t speaker = 0;
                stream->Read(speaker);
                if (speaker == m_id)
                    m_heard.insert(vesk::packets::FieldReader(*stream).ReadText());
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

    private:
        RpcClient& m_client;
        uint32_t m_id;
        Clock::time_point m_lastSaid;
        int m_said = 0;
        bool m_stopped = false;
        std::set<std::string> m_heard;
    };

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
}
