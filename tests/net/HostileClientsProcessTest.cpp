// The real server under three attacks on its network layer at once, beside a
// player who keeps chatting throughout and a newcomer who joins at the end:
// a connection that never joins and floods large messages of a handshake id,
// a player that stops acknowledging while it keeps sending, and one address
// that opens more connections than the server has slots and never joins.
// Then attacks on the handshake, one at a time, while a player from another
// address joins: one address that starts handshakes from hundreds of ports,
// and one that guesses the password; and clients that start again on the
// port of a connection the server still holds.
#include "lib/HostileClients.h"
#include "lib/JoinClient.h"
#include "lib/RawRakNetClient.h"
#include "lib/RpcClient.h"
#include "support/LoopbackServer.h"

#include "net/RpcIds.h"
#include "net/packets/WireFormat.h"

#include "MessageIdentifiers.h"
#include "RakPeerInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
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
            id = JoinOver(*client, Password, name, steamId).value_or(0);
            return client;
        }

        // Connects the client and joins over it; the player's id.
        std::optional<uint32_t> JoinOver(RpcClient& client, const std::string& password, const std::string& name,
            uint64_t steamId)
        {
            const uint8_t answer = client.Connect("127.0.0.1", port, password, 10s);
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
        EXPECT_EQ(Count("Newcomer joined the server"), 1u);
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
        EXPECT_EQ(Count("Player joined the server"), 1u);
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
        EXPECT_EQ(Count("Restarter joined the server"), 2u);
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
