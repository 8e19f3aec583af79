// NetGame inside the test process: start-up and shut-down against the
// recording platform service, the tick's refreshes, the receive loop and the
// outgoing messages as a connected test client receives them.
#include "lib/JoinClient.h"
#include "lib/RawRakNetClient.h"
#include "lib/RpcClient.h"
#include "support/InProcessServer.h"
#include "support/LogCapture.h"
#include "support/LoopbackServer.h"

#include "core/ConfigManager.h"
#include "core/Server.h"
#include "net/NetGame.h"
#include "net/RpcIds.h"
#include "net/SteamGameServer.h"
#include "world/PlayerManager.h"
#include "scripting/ClientScript.h"
#include "shared/Colour.h"
#include "shared/Timer.h"

#include "MessageIdentifiers.h"
#include "RakNetStatistics.h"
#include "RakNetSocket2.h"
#include "RakPeerInterface.h"

#include <boost/asio/post.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lua.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using ::testing::ElementsAre;
    using ::testing::HasSubstr;
    using ::testing::IsEmpty;
    using vesk::NetGame;
    using vesk::test::InProcessServer;
    using vesk::test::LogCapture;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;
    using Bytes = std::vector<uint8_t>;
    using Calls = std::vector<std::string>;

    // One second of the clock behind vesk::Timer::Now, as these tests use it. Offsets such as 29 *
    // Second and 31 * Second fall on either side of the thirty-second listing interval.
    constexpr int64_t Second = 10000000;

    // Runs Lua text in the server's configuration state, so a test can change configuration values
    // between direct NetGame calls. On a load or run error the ASSERT fails the test with the
    // message Lua left on the stack top, and the helper returns early.
    void RunLua(vesk::Server& server, const std::string& code)
    {
        lua_State* state = server.GetConfigManager()->GetState();
        ASSERT_EQ(luaL_dostring(state, code.c_str()), LUA_OK) << lua_tostring(state, -1);
    }

    // The calls from the first one with the given prefix on.
    Calls From(const Calls& calls, const std::string& prefix)
    {
        // Scans from the front and returns the tail that starts at the first matching call. For
        // example {"Tick", "EnableHeartbeats(false)", "LogOff"} with the prefix "EnableHeartbeats"
        // gives the last two.
        for (size_t i = 0; i < calls.size(); ++i)
        {
            // A prefix test: compare of the first prefix.size() characters returns zero only on a
            // match. A call shorter than the prefix compares unequal, so it is skipped rather than
            // read past.
            if (calls[i].compare(0, prefix.size(), prefix) == 0)
                return Calls(calls.begin() + static_cast<long>(i), calls.end());
        }
        // No call with the prefix yields an empty list, which then fails the caller's equality
        // check.
        return {};
    }

    // The inner arguments of the next call of the id the client receives.
    Bytes ArgumentsOf(RpcClient& client, uint32_t rpcId)
    {
        // Waits up to five seconds for the next call of this id; the client hands back its inner
        // arguments, with the RPC framing removed.
        const std::optional<ReceivedMessage> call = client.WaitForRpc(rpcId, 5s);
        // On a timeout it returns two bytes that none of the expected argument lists in these
        // tests equal. The caller's EXPECT_EQ then fails and prints them, and no empty optional is
        // dereferenced.
        if (!call)
            return {0xDE, 0xAD};
        // Each outgoing call these tests check goes to network id 0, the id the process tests say
        // the network game's own members need.
        EXPECT_TRUE(call->hasNetworkId);
        EXPECT_EQ(call->networkId, 0u);
        return call->arguments;
    }

    // How many calls of the id reach the client before the next money call.
    int CountBeforeMoney(RpcClient& client, uint32_t rpcId)
    {
        // Money calls serve as markers. The server sends the marker after the calls under test, so
        // by the time it arrives every earlier call of the id has been counted.
        int count = 0;
        // If no money call comes within five seconds the expectation fails, and the count covers
        // only what arrived.
        EXPECT_TRUE(client.WaitFor(
            [&](const ReceivedMessage& message) {
                count += message.IsRpc(rpcId) ? 1 : 0;
                return message.IsRpc(vesk::rpcs::MoneyRpc);
            },
            5s));
        return count;
    }

    // One start-up variant: configuration Lua text, command-line arguments, and the platform calls
    // expected after the fixed ones that the test lists for every start.
    struct StartupCase
    {
        const char* name;
        std::string config;
        std::vector<std::string> args;
        Calls expected;
    };

    // gtest uses this overload to print a parameter, so failures and test names show the case name
    // instead of a byte dump of the struct.
    void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

    // No fixture state; the parameter alone drives each start.
    class NetGameStartup : public ::testing::TestWithParam<StartupCase>
    {
    };

    TEST_P(NetGameStartup, LogsOnToThePlatformInOrder)
    {
        LogCapture log;
        // Starts the whole server in this process with the case's configuration and arguments,
        // against the recording platform service.
        InProcessServer server(GetParam().config, GetParam().args);
        // A failed start would make every call check below meaningless, so the test stops here and
        // prints the captured log.
        ASSERT_TRUE(server.GetServer().running) << log.Text();
        const std::string port = std::to_string(server.Port());
        // The platform's init call is expected to carry the server port plus one next to the
        // server port itself.
        const std::string steamPort = std::to_string(server.Port() + 1);

        // The fixed calls every start in this suite makes up to the anonymous log-on; each case's
        // own calls are appended after them.
        Calls expected = {"RegisterTicketCallback", "HasGameServerClient", "FetchInterface(SteamGameServer011)",
            "FetchInterface(SteamUtils006)", "FetchInterface(SteamNetworking005)",
            "FetchInterface(SteamGameServerStats001)", "FetchInterface(STEAMHTTP_INTERFACE_VERSION002)",
            "SetModDir(ov2mp)", "SetProduct(ov2mp)", "SetGameDescription(Orvane 2: Multiplayer Mod)",
            "LogOnAnonymous"};
        expected.insert(expected.end(), GetParam().expected.begin(), GetParam().expected.end());
        Calls calls = server.Steam().Calls();
        // At least two calls are needed for the init call at index 1 to exist before it is read
        // and erased.
        ASSERT_GE(calls.size(), 2u);
        // The init call carries the address and ports; check it on its own.
        EXPECT_EQ(calls[1], "InitSafe(" + std::string(GetParam().args.empty() ? "2130706433" : "0") + ", " +
                steamPort + ", " + port + ", 65535, 2, 1.0.0.0)");
        calls.erase(calls.begin() + 1);
        EXPECT_EQ(calls, expected);
        EXPECT_THAT(log.Text(), HasSubstr("[info ] Server started up successfully"));
    }

    // Announce = false drops the heartbeat call, and a password turns SetGameData's argument from
    // 0 to 1. Announce given as the number 0 still announces. An all-zero bind address changes
    // only the init call's address field.
    INSTANTIATE_TEST_SUITE_P(Cases, NetGameStartup,
        ::testing::Values(
            StartupCase{"defaults", "", {}, {"EnableHeartbeats(true)", "SetDedicatedServer(true)", "SetGameData(0)"}},
            StartupCase{"no_announce_with_password", "Server.Announce = false Server.Password = 'secret'", {},
                {"SetDedicatedServer(true)", "SetGameData(1)"}},
            StartupCase{"announce_of_wrong_type_counts_as_true", "Server.Announce = 0", {},
                {"EnableHeartbeats(true)", "SetDedicatedServer(true)", "SetGameData(0)"}},
            StartupCase{"all_zero_bind_address", "", {"--bindip", "0.0.0.0"},
                {"EnableHeartbeats(true)", "SetDedicatedServer(true)", "SetGameData(0)"}}));

    // One refused start: configuration text, a script for the recording platform, and the text the
    // start-up error must contain.
    struct FailureCase
    {
        const char* name;
        std::string config;
        std::function<void(vesk::test::RecordingSteamApi&)> script;
        std::string text;
    };

    // Prints only the case name, as for the start-up cases above.
    void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

    class NetGameStartupFailure : public ::testing::TestWithParam<FailureCase>
    {
    };

    TEST_P(NetGameStartupFailure, StopsTheServerWithItsText)
    {
        LogCapture log;
        // The hook receives the InProcessServer and passes its recording platform to the case's
        // script. GetParam is static in gtest, so the lambda reaches the case without a capture.
        InProcessServer server(GetParam().config, {}, [](InProcessServer& s) { GetParam().script(s.Steam()); });
        // A refused start leaves the server not running and without a NetGame object.
        EXPECT_FALSE(server.GetServer().running);
        EXPECT_EQ(server.GetServer().GetNetGame(), nullptr);
        EXPECT_THAT(log.Text(), HasSubstr("[error] Unhandled exception during server startup: " + GetParam().text));

        // Nothing of the failed start stays behind: no callback into a NetGame
        // that is gone, and the port is free for the next try.
        EXPECT_FALSE(server.Steam().HasCallback());
        // The ticket callback registered first in every start is unregistered last, also on this
        // failure path.
        EXPECT_EQ(server.Steam().Calls().back(), "UnregisterTicketCallback");
        // A fresh peer binds the same loopback port. RAKNET_STARTED shows the failed start's
        // socket was closed, and destroying this peer frees the port again.
        RakNet::RakPeerInterface* peer = RakNet::RakPeerInterface::GetInstance();
        RakNet::SocketDescriptor descriptor(server.Port(), "127.0.0.1");
        EXPECT_EQ(peer->Startup(1, &descriptor, 1), RakNet::RAKNET_STARTED);
        RakNet::RakPeerInterface::DestroyInstance(peer);
    }

    TEST(NetGameStartupFailureReason, FailedBindNamesTheSystemsReason)
    {
        LogCapture log;
        InProcessServer server("Server.BindIP = '192.0.2.1'");
        EXPECT_FALSE(server.GetServer().running);
        EXPECT_THAT(log.Text(), HasSubstr("[error] Cannot bind 192.0.2.1:" + std::to_string(server.Port()) +
                                          ": Cannot assign requested address"));
    }

    // The empty scripts leave the platform as it is, so those starts fail on configuration or in
    // RakNet. The last three set the recording platform to refuse init, to report no client, or to
    // lack one interface.
    INSTANTIATE_TEST_SUITE_P(Cases, NetGameStartupFailure,
        ::testing::Values(
            FailureCase{"bind_ip_not_dotted", "Server.BindIP = 'localhost'", [](auto&) {},
                "Failed to convert BindIP to network-order integer"},
            // RakNet refuses these before it opens a socket; the undo must not
            // shut down a peer that never started.
            FailureCase{"no_players", "Server.MaxPlayers = 0", [](auto&) {},
                "RakNet UDP startup failed: INVALID_MAX_CONNECTIONS (3)"},
            FailureCase{"more_players_than_peer_indices", "Server.MaxPlayers = 65536", [](auto&) {},
                "RakNet UDP startup failed: INVALID_MAX_CONNECTIONS (3)"},
            FailureCase{"ten_million_players", "Server.MaxPlayers = 10000000", [](auto&) {},
                "RakNet UDP startup failed: INVALID_MAX_CONNECTIONS (3)"},
            FailureCase{"largest_player_count", "Server.MaxPlayers = 4294967295", [](auto&) {},
                "RakNet UDP startup failed: INVALID_MAX_CONNECTIONS (3)"},
            FailureCase{"address_the_machine_lacks", "Server.BindIP = '192.0.2.1'", [](auto&) {},
                "RakNet UDP startup failed: SOCKET_PORT_ALREADY_IN_USE (5)"},
            // A password given but unusable does not open the server to all.
            FailureCase{"password_of_wrong_type", "Server.Password = 1234", [](auto&) {},
                "Configuration value Server.Password = 1234 is not a text"},
            FailureCase{"password_function_raises", "Server.Password = function() error('vault closed', 0) end",
                [](auto&) {}, "Configuration value Server.Password raised an error: vault closed"},
            // Nor does a network key whose function raises: its fallback is
            // every address, the default port or player count.
            FailureCase{"bind_ip_function_raises", "Server.BindIP = function() error('no address', 0) end",
                [](auto&) {}, "Configuration value Server.BindIP raised an error: no address"},
            FailureCase{"bind_port_function_raises", "Server.BindPort = function() error('no port', 0) end",
                [](auto&) {}, "Configuration value Server.BindPort raised an error: no port"},
            FailureCase{"max_players_function_raises", "Server.MaxPlayers = function() error('no count', 0) end",
                [](auto&) {}, "Configuration value Server.MaxPlayers raised an error: no count"},
            FailureCase{"init_refused", "", [](auto& steam) { steam.initSucceeds = false; },
                "SteamGameServer failed to initialize"},
            FailureCase{"no_client", "", [](auto& steam) { steam.hasClient = false; }, "SteamAPI failed to initialize"},
            FailureCase{"missing_interface", "",
                [](auto& steam) { steam.missingInterfaces = {"SteamNetworking005"}; },
                "SteamAPI failed to initialize"}));
}

namespace
{
    TEST(NetGameTick, FirstTickListsTheServerAndTheNextListingComesAfterThirtySeconds)
    {
        // The password and description let the listing show SetPasswordProtected(true) and the
        // description key, and --maxplayers 10 gives the 0/10 counts.
        InProcessServer server("Server.Description = 'fun' Server.Password = 'pw'", {"--maxplayers", "10"});
        ASSERT_TRUE(server.GetServer().running);
        NetGame& netGame = server.GetNetGame();
        // The full listing a refresh sends with no players.
        const Calls listing = {"SetMapName(Players: 0/10)", "SetMaxPlayerCount(10)", "SetPasswordProtected(true)",
            "SetServerName(test server)", "SetKeyValue(players, 0)", "SetKeyValue(maxplayers, 10)",
            "SetKeyValue(description, fun)"};

        // Clearing first leaves only what this tick calls.
        server.Steam().Clear();
        server.GetServer().Tick();
        const Calls calls = server.Steam().Calls();
        ASSERT_FALSE(calls.empty());
        // The tick runs the platform callbacks before it sends the listing.
        EXPECT_EQ(calls.front(), "RunCallbacks");
        EXPECT_EQ(Calls(calls.begin() + 1, calls.end()), listing);

        // The first listing happened at or just before this moment, so later offsets are measured
        // from here.
        const int64_t first = vesk::Timer::Now();
        server.Steam().Clear();
        // 29 seconds after the first listing is short of thirty, so nothing is sent.
        netGame.UpdateServerInfo(first + 29 * Second);
        EXPECT_THAT(server.Steam().Calls(), IsEmpty());
        // The password is cleared in the configuration only; the next listing must pick up the
        // change from there.
        RunLua(server.GetServer(), "Server.Password = ''");
        // 31 seconds is past thirty, so the listing goes out and reports no password.
        netGame.UpdateServerInfo(first + 31 * Second);
        EXPECT_EQ(server.Steam().CallsStartingWith("SetPasswordProtected"), Calls{"SetPasswordProtected(false)"});
        server.Steam().Clear();
        // 60 seconds after the first listing is only 29 after the one at 31 seconds. The interval
        // counts from the last listing rather than on a fixed grid, so nothing is sent.
        netGame.UpdateServerInfo(first + 60 * Second);
        EXPECT_THAT(server.Steam().Calls(), IsEmpty());
    }

    TEST(NetGameTick, SyncRatesGoOutOnlyWhenTheyChange)
    {
        InProcessServer server;
        NetGame& netGame = server.GetNetGame();
        auto client = server.Connect();
        const RakNet::RakNetGUID guid = server.GuidOf(*client);
        // Five seconds ahead of now, so the first call below is due to read the rates.
        int64_t now = vesk::Timer::Now() + 5 * Second;

        RunLua(server.GetServer(), "SyncRates = { OnFoot = 60 } Server.SyncUpdate = 90");
        // The first read finds the on-foot rate 60, which differs from what was last sent, so it
        // is broadcast.
        netGame.UpdateSyncRates(now);
        // vehicle 75, on foot 60, passenger 1000, mounted gun 250, stunt 350
        EXPECT_EQ(ArgumentsOf(*client, vesk::rpcs::SyncRatesRpc),
            (Bytes{0, 0, 0, 0x4B, 0, 0, 0, 0x3C, 0, 0, 0x03, 0xE8, 0, 0, 0, 0xFA, 0, 0, 0x01, 0x5E}));
        // The read also takes Server.SyncUpdate, without a broadcast of its own.
        EXPECT_EQ(netGame.GetSyncUpdate(), 90);
        EXPECT_EQ(netGame.GetSyncRates().onFoot, 60);

        // Within the second nothing is read; a change of SyncUpdate alone and
        // an unchanged read send nothing.
        RunLua(server.GetServer(), "SyncRates.OnFoot = 50");
        // Half a second after the last read nothing is read, so OnFoot = 50 is never seen or sent.
        netGame.UpdateSyncRates(now + Second / 2);
        RunLua(server.GetServer(), "SyncRates.OnFoot = 60 Server.SyncUpdate = 100");
        // Two seconds after the last read the values are read again. SyncUpdate becomes 100, but
        // the rates equal the last broadcast, so nothing goes out.
        netGame.UpdateSyncRates(now + 2 * Second);
        EXPECT_EQ(netGame.GetSyncUpdate(), 100);
        // Money marker: any sync-rate broadcast would arrive before it.
        netGame.SendMoney(1, guid);
        EXPECT_EQ(CountBeforeMoney(*client, vesk::rpcs::SyncRatesRpc), 0);

        // A wrong type reads as the default, which is a change back.
        RunLua(server.GetServer(), "SyncRates.OnFoot = '60'");
        // The text '60' is not a number, so the on-foot rate falls back to 120, which differs from
        // the 60 last sent and is broadcast.
        netGame.UpdateSyncRates(now + 4 * Second);
        EXPECT_EQ(ArgumentsOf(*client, vesk::rpcs::SyncRatesRpc),
            (Bytes{0, 0, 0, 0x4B, 0, 0, 0, 0x78, 0, 0, 0x03, 0xE8, 0, 0, 0, 0xFA, 0, 0, 0x01, 0x5E}));
    }

    TEST(NetGameTick, SleepGrowsByOneEachTickUpToTen)
    {
        InProcessServer server;
        std::vector<uint32_t> sleeps;
        // Tick returns the sleep it asks for. With nothing to do it grows by one each tick.
        for (int i = 0; i < 12; ++i)
            sleeps.push_back(server.GetServer().Tick());
        // Ten is the cap: the eleventh and twelfth ticks stay at 10.
        EXPECT_EQ(sleeps, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10}));
    }

    // Out of time, the loop leaves what is queued for the next tick, in its
    // order, and asks for no sleep; with no time at all, one message a tick.
    TEST(NetGameTick, ALoopOutOfTimeLeavesTheRestForTheNextTickWithoutSleep)
    {
        LogCapture log;
        InProcessServer server;
        auto client = server.Connect();
        // Waits for the connection to be logged, so its own messages are handled before the budget
        // test starts.
        ASSERT_TRUE(server.TickUntil([&] { return log.Text().find("Connection accepted") != std::string::npos; }));
        // A zero budget runs out after the first message of every tick.
        server.GetNetGame().SetReceiveBudget(std::chrono::microseconds(0));
        // Every message logged, not only a sender's first in each interval.
        server.GetNetGame().GetMessageLog().SetInterval(std::chrono::seconds(0));
        // Three ids the server has no handler for, so each handled one leaves an "Unhandled
        // packet" line in order.
        for (uint8_t id : {200, 201, 202})
            ASSERT_TRUE(client->SendRaw(Bytes{id}));

        // Collects the three characters after each "Unhandled packet " (17 characters long), which
        // holds for the three-digit ids sent here.
        const auto handled = [&] {
            std::vector<std::string> ids;
            const std::string text = log.Text();
            for (std::size_t at = text.find("Unhandled packet "); at != std::string::npos;
                 at = text.find("Unhandled packet ", at + 1))
                ids.push_back(text.substr(at + 17, 3));
            return ids;
        };
        // What each tick that asked for no sleep had handled by its end.
        std::vector<std::vector<std::string>> stops;
        // Bounds the loop, so a server that stops handling messages fails the test instead of
        // hanging it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (handled().size() < 3 && std::chrono::steady_clock::now() < deadline)
        {
            // A zero return means the tick stopped on its budget. Only those ticks are recorded,
            // together with what they had handled.
            if (server.GetServer().Tick() == 0)
                stops.push_back(handled());
        }
        // Each out-of-time tick handled exactly one more message, in sending order, and no tick
        // returned zero without handling one.
        EXPECT_EQ(stops, (std::vector<std::vector<std::string>>{
                             {"200"}, {"200", "201"}, {"200", "201", "202"}}));
        // With the queue empty the sleep goes on growing.
        EXPECT_GT(server.GetServer().Tick(), 0u);
    }

    TEST(NetGameTick, IoServiceRunsItsReadyHandlersOncePerTick)
    {
        InProcessServer server;
        int ran = 0;
        // The first handler posts a second one while it runs.
        boost::asio::post(server.GetNetGame().GetIoService(), [&] {
            ++ran;
            boost::asio::post(server.GetNetGame().GetIoService(), [&] { ++ran; });
        });
        server.GetServer().Tick();
        // The first check allows the nested handler to run in either tick; after two ticks both
        // have run exactly once.
        EXPECT_GE(ran, 1);
        server.GetServer().Tick();
        EXPECT_EQ(ran, 2);
    }

    TEST(NetGameTick, TicketAnswerForNobodyEndsItsSession)
    {
        InProcessServer server;
        // The queued ticket answer names a Steam id that no player holds.
        server.Steam().QueueTicketResponse({76561197960287930ull, 0, 76561197960287930ull});
        server.Steam().Clear();
        // The tick's callback run delivers the answer, and the server ends that id's session.
        server.GetServer().Tick();
        EXPECT_THAT(server.Steam().Calls(), ::testing::Contains("EndAuthSession(76561197960287930)"));
    }

    TEST(NetGameReceive, ConnectionsAreLoggedAndAnonymousDisconnectsAreNot)
    {
        LogCapture log;
        InProcessServer server;
        auto client = server.Connect();
        ASSERT_TRUE(server.TickUntil([&] { return log.Text().find("Connection accepted") != std::string::npos; }));
        // Marks the log's length, so only lines written after the disconnect are checked.
        const size_t before = log.Text().size();
        client->Disconnect();
        RakNet::RakPeerInterface* peer = server.GetNetGame().GetPeer();
        // Waits until the peer has dropped the connection itself.
        ASSERT_TRUE(server.TickUntil([&] { return peer->NumberOfConnections() == 0; }));
        // Extra ticks give any late log line about the leaving client time to appear.
        for (int i = 0; i < 5; ++i)
            server.GetServer().Tick();
        // A connection that never became a player leaves silently.
        EXPECT_EQ(log.Text().substr(before), "");
    }

    TEST(NetGameReceive, ClientErrorReportsAndSyncsWithoutAPlayerAreDropped)
    {
        LogCapture log;
        InProcessServer server;
        auto client = server.Connect();
        // Error reports and sync-type ids from a connection without a player, then 201 as the
        // marker.
        for (const Bytes& message : {Bytes{73, 3, 0, 0, 0, 1}, Bytes{73}, Bytes{134, 1, 2}, Bytes{135}, Bytes{136},
                 Bytes{137, 0}, Bytes{138, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{201}})
            client->SendRaw(message);
        // Ordered delivery: once 201 is logged, the others have been handled.
        ASSERT_TRUE(server.TickUntil([&] { return log.Text().find("Unhandled packet 201") != std::string::npos; }));
        // The prefix "Unhandled packet 1" matches any id whose decimal form starts with 1, so this
        // one check covers 134 through 138 as well as 1. The next checks cover 73 and, more
        // narrowly, 13x.
        EXPECT_EQ(log.Text().find("Unhandled packet 1"), std::string::npos);
        EXPECT_EQ(log.Text().find("Unhandled packet 73"), std::string::npos);
        EXPECT_EQ(log.Text().find("Unhandled packet 13"), std::string::npos);
    }

    // Between its passes over every connection, the network thread updates
    // only those with traffic; a connection that falls silent must still be
    // timed out while another keeps the thread busy.
    TEST(NetGameReceive, ASilentConnectionTimesOutWhileAnotherKeepsTheServerBusy)
    {
        // A short timeout, so the silent connection is expected to go well within the eight-second
        // wait below.
        InProcessServer server("Server.Timeout = 1000");
        auto busy = server.Connect();
        RakNet::RakPeerInterface* peer = server.GetNetGame().GetPeer();
        {
            // A raw client that only does the handshake and sends nothing more.
            vesk::tools::RawRakNetClient silent(server.Port());
            std::atomic<bool> connected{false};
            // The handshake runs on its own thread because the in-process server only handles it
            // while this thread ticks it.
            std::thread handshake([&] { connected = silent.Connect(std::chrono::steady_clock::now() + 5s); });
            ASSERT_TRUE(server.TickUntil([&] { return connected.load(); }));
            handshake.join();
            // Both the busy and the silent connection are in the peer before the silence starts.
            ASSERT_TRUE(server.TickUntil([&] { return peer->NumberOfConnections() == 2; }));
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(server.TickUntil(
            [&] {
                // Each check sends another message from the busy client, so the network thread
                // keeps seeing traffic the whole time.
                busy->SendRaw(Bytes{201});
                return peer->NumberOfConnections() == 1;
            },
            8s));
        // The drop came from the timeout, not from the TickUntil limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
        // Only the silent connection went; the busy one is still connected.
        EXPECT_TRUE(peer->GetConnectionState(server.GuidOf(*busy)) == RakNet::IS_CONNECTED);
    }

    // The client's local port, which is how the server's log lines tell the test clients apart.
    std::string PortOf(const RpcClient& client)
    {
        return std::to_string(client.GetBoundAddress().GetPort());
    }

    size_t PlayerCount(InProcessServer& server)
    {
        return server.GetServer().GetPlayerManager()->GetPlayerCount();
    }

    // Until the server's peer has taken in (acknowledged) all the client
    // sent; the server does not tick meanwhile.
    bool Delivered(RpcClient& client)
    {
        // Polls until the client's sends are acknowledged. Nothing here ticks the server, so
        // messages wait in its peer unhandled.
        return vesk::test::PollUntil([&] { return client.SendsAcknowledged(); });
    }

    // Every test client comes from 127.0.0.1: a server of 8 slots lets that
    // address hold two connections that have not joined.
    TEST(NetGameUnjoined, AnAddressOverItsLimitIsRefusedAndItsJoinRequestMakesNoPlayer)
    {
        LogCapture log;
        InProcessServer server("Server.MaxPlayers = 8");
        RakNet::RakPeerInterface* peer = server.GetNetGame().GetPeer();
        auto first = server.Connect();
        auto second = server.Connect();
        // Both connections are counted as not joined before the third arrives.
        ASSERT_TRUE(server.TickUntil([&] { return server.GetNetGame().GetPendingConnections().Count() == 2; }));

        // The third asks to join before the server has even seen it connect.
        RpcClient third;
        // The peer accepts the third at the RakNet level; the refusal comes later, when the server
        // handles the connection.
        ASSERT_EQ(third.Connect("127.0.0.1", server.Port()), ID_CONNECTION_REQUEST_ACCEPTED);
        // The join request is sent before any tick, so it waits in the queue behind the connection
        // it belongs to.
        vesk::tools::SendRequestJoin(third, vesk::tools::MakeJoinRequest("Third", 76561197960287933ull));
        // The limit is reached with two unjoined connections from 127.0.0.1.
        const std::string refused = "[info ] Refused a connection from 127.0.0.1:" + PortOf(third) +
            ": 2 connections from that address have not joined yet";
        ASSERT_TRUE(server.TickUntil([&] { return log.Text().find(refused) != std::string::npos; })) << log.Text();
        // The refused connection is closed, not only logged.
        ASSERT_TRUE(
            server.TickUntil([&] { return peer->GetConnectionState(third.GetBoundAddress()) != RakNet::IS_CONNECTED; }));
        // Asking again after the close changes nothing either.
        vesk::tools::SendRequestJoin(third, vesk::tools::MakeJoinRequest("Third", 76561197960287933ull));
        // Marker on a connection that stays: once 201 is logged, the third's late request has been
        // handled too.
        second->SendRaw(Bytes{201});
        ASSERT_TRUE(server.TickUntil([&] { return log.Text().find("Unhandled packet 201") != std::string::npos; }));
        // Neither join request of the refused connection made a player, and its name never reaches
        // the log.
        EXPECT_EQ(PlayerCount(server), 0u);
        EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("Third")));

        // A connection that joins makes room for the next.
        vesk::tools::SendRequestJoin(*first, vesk::tools::MakeJoinRequest("First", 76561197960287931ull));
        // The InitRpc shows the first connection joined, which leaves one unjoined connection from
        // the address.
        ASSERT_TRUE(server.Await(*first, [](const ReceivedMessage& m) { return m.IsRpc(vesk::rpcs::InitRpc); }));
        auto fourth = server.Connect();
        ASSERT_TRUE(server.TickUntil([&] { return server.GetNetGame().GetPendingConnections().Count() == 2; }));
        EXPECT_EQ(peer->GetConnectionState(fourth->GetBoundAddress()), RakNet::IS_CONNECTED);
        // First, second and fourth; the refused third is gone.
        EXPECT_EQ(peer->NumberOfConnections(), 3u);
    }

    TEST(NetGameUnjoined, AConnectionThatHasNotJoinedByItsDeadlineIsClosed)
    {
        LogCapture log;
        InProcessServer server;
        // A two-second deadline, so the idle connection is closed within the test.
        server.GetNetGame().GetPendingConnections().SetDeadline(2s);
        RakNet::RakPeerInterface* peer = server.GetNetGame().GetPeer();
        auto idle = server.Connect();
        // This connection joins in time and must not be closed.
        auto player = server.Join("Alice", 76561197960287930ull);
        const std::string closed =
            "[info ] Closed a connection from 127.0.0.1:" + PortOf(*idle) + " that did not join within 2 seconds";
        // The log names the idle connection's port and the deadline in seconds.
        ASSERT_TRUE(server.TickUntil([&] { return log.Text().find(closed) != std::string::npos; })) << log.Text();
        ASSERT_TRUE(
            server.TickUntil([&] { return peer->GetConnectionState(idle->GetBoundAddress()) != RakNet::IS_CONNECTED; }));

        // Its join request, late, makes no player; the one that joined in time
        // stays.
        vesk::tools::SendRequestJoin(*idle, vesk::tools::MakeJoinRequest("Late", 76561197960287931ull));
        // Marker: once 201 is logged, the late join request has been handled.
        player->SendRaw(Bytes{201});
        ASSERT_TRUE(server.TickUntil([&] { return log.Text().find("Unhandled packet 201") != std::string::npos; }));
        // Only the player that joined in time counts; the late request made none.
        EXPECT_EQ(PlayerCount(server), 1u);
        EXPECT_EQ(peer->GetConnectionState(player->GetBoundAddress()), RakNet::IS_CONNECTED);
        // Nothing is left pending: one connection was closed and the other joined.
        EXPECT_EQ(server.GetNetGame().GetPendingConnections().Count(), 0u);
        // Counts every closure line in the log; exactly one shows the joined player was not closed
        // as well.
        size_t closures = 0;
        for (size_t at = log.Text().find("Closed a connection"); at != std::string::npos;
             at = log.Text().find("Closed a connection", at + 1))
            ++closures;
        EXPECT_EQ(closures, 1u);
    }

    // A join storm leaves join requests waiting in the peer between ticks;
    // one that waits past its connection's deadline still counts as in time.
    TEST(NetGameUnjoined, AJoinRequestWaitingInTheQueueIsNotOvertakenByTheDeadline)
    {
        LogCapture log;
        InProcessServer server;
        // A zero deadline together with a zero receive budget makes the queued join request
        // outlast its connection's deadline before it is read.
        server.GetNetGame().GetPendingConnections().SetDeadline(0s);
        server.GetNetGame().SetReceiveBudget(std::chrono::microseconds(0));
        RpcClient client;
        ASSERT_EQ(client.Connect("127.0.0.1", server.Port()), ID_CONNECTION_REQUEST_ACCEPTED);
        vesk::tools::SendRequestJoin(client, vesk::tools::MakeJoinRequest("Alice", 76561197960287930ull));
        // The request is already waiting in the server's peer before the first tick.
        ASSERT_TRUE(Delivered(client));
        EXPECT_TRUE(server.Await(client, [](const ReceivedMessage& m) { return m.IsRpc(vesk::rpcs::InitRpc); }));
        // The request made a player, and no closure was logged.
        EXPECT_EQ(PlayerCount(server), 1u);
        EXPECT_THAT(log.Text(), ::testing::Not(HasSubstr("Closed a connection")));
    }

    int ReceiveBufferOf(NetGame& game)
    {
        // Takes the peer's socket and reads its kernel receive buffer size; RNS2_Berkley gives the
        // plain descriptor.
        RakNet::RakNetSocket2* socket = game.GetPeer()->GetSocket(RakNet::UNASSIGNED_SYSTEM_ADDRESS);
        int size = 0;
        socklen_t length = sizeof(size);
        // Returns -1 when there is no socket or getsockopt fails, which no expected value can
        // match.
        if (socket == nullptr ||
            getsockopt(static_cast<RakNet::RNS2_Berkley*>(socket)->GetSocket(), SOL_SOCKET, SO_RCVBUF, &size, &length) != 0)
            return -1;
        return size;
    }

    // A full server's datagrams outrun the library's 256 kB buffer while its
    // receive thread waits for a processor; the buffer grows with the player
    // count as far as the system lets it (the system reports double).
    TEST(NetGameReceive, ReceiveBufferGrowsWithThePlayerCountUpToTheSystemLimit)
    {
        // Linux's ceiling for receive buffers a process may request.
        std::ifstream limitFile("/proc/sys/net/core/rmem_max");
        long limit = 0;
        ASSERT_TRUE(limitFile >> limit);
        struct Case
        {
            int maxPlayers;
            long wanted;
        };
        // Ten players want 10 * 2048 = 20480 bytes, below the 256 kB floor, so 262144 is expected.
        // Five thousand players want 5000 * 2048 = 10240000, limited to rmem_max, and Linux
        // reports double.
        for (const Case& c : {Case{10, 256 * 1024}, Case{5000, 5000L * 2048}})
        {
            SCOPED_TRACE(c.maxPlayers);
            InProcessServer server("Server.MaxPlayers = " + std::to_string(c.maxPlayers));
            EXPECT_EQ(ReceiveBufferOf(server.GetNetGame()), 2 * std::min(c.wanted, limit));
        }
    }

    TEST(NetGameMessages, OutgoingCallsAsTheyGoOnTheWire)
    {
        InProcessServer server;
        NetGame& netGame = server.GetNetGame();
        auto client = server.Connect();
        const RakNet::RakNetGUID guid = server.GuidOf(*client);

        struct Case
        {
            const char* name;
            std::function<void()> send;
            uint32_t rpcId;
            Bytes expected;
        };
        // Two script files; the first flag differs between them, and the second file's text is
        // empty.
        const std::vector<vesk::ClientScript> files = {{true, "a", "xy"}, {false, "bc", ""}};
        // Each case sends one call directly through NetGame and gives the argument bytes the
        // client must receive.
        const Case cases[] = {
            // text "hi", colour a=0x44 r=0x11 g=0x22 b=0x33
            {"chat", [&] { netGame.SendChat("hi", vesk::Colour(0x11, 0x22, 0x33, 0x44), guid, false); },
                vesk::rpcs::ChatMessageRpc, {0x00, 0x02, 'h', 'i', 0x44, 0x11, 0x22, 0x33}},
            // The length counts up to the first NUL byte.
            {"chat cut at NUL", [&] { netGame.SendChat(std::string("a\0b", 3), vesk::Colour(), guid, false); },
                vesk::rpcs::ChatMessageRpc, {0x00, 0x01, 'a', 0, 0, 0, 0}},
            {"empty chat", [&] { netGame.SendChat("", vesk::Colour(1, 2, 3, 4), guid, false); },
                vesk::rpcs::ChatMessageRpc, {0x00, 0x00, 0x04, 0x01, 0x02, 0x03}},
            // text "m", count 2, then unaligned: 1 [1]"a" [2]"xy", 0 [2]"bc" [0]
            {"client files", [&] { netGame.SendModuleFiles("m", files, guid); }, vesk::rpcs::ClientScriptFilesRpc,
                {0x00, 0x01, 'm', 0x00, 0x00, 0x00, 0x02, 0x80, 0x00, 0x00, 0x00, 0xB0, 0x80, 0x00, 0x00, 0x01, 0x3C,
                    0x3C, 0x80, 0x00, 0x00, 0x00, 0x98, 0x98, 0xC0, 0x00, 0x00, 0x00, 0x00}},
            {"no client files", [&] { netGame.SendModuleFiles("", {}, guid); }, vesk::rpcs::ClientScriptFilesRpc,
                {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
            {"module unload", [&] { netGame.SendModuleUnload("mod"); }, vesk::rpcs::ModuleUnloadedRpc,
                {0x00, 0x03, 'm', 'o', 'd'}},
            {"weather", [&] { netGame.SendWeatherSeverity(7, guid); }, vesk::rpcs::WeatherSeverityRpc,
                {0x00, 0x00, 0x00, 0x07}},
            {"money", [&] { netGame.SendMoney(0xDEADBEEF, RakNet::UNASSIGNED_RAKNET_GUID); }, vesk::rpcs::MoneyRpc,
                {0xDE, 0xAD, 0xBE, 0xEF}},
            {"enable collision", [&] { netGame.SendEnableCollision(3, guid); }, vesk::rpcs::EnableCollisionGroupRpc,
                {0x00, 0x00, 0x00, 0x03}},
            {"disable collision", [&] { netGame.SendDisableCollision(0x01020304, guid); },
                vesk::rpcs::DisableCollisionGroupRpc, {0x01, 0x02, 0x03, 0x04}},
        };
        // Each case is checked against the next call of its id, so one connected client serves all
        // of them in order.
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            c.send();
            EXPECT_EQ(ArgumentsOf(*client, c.rpcId), c.expected);
        }
    }

    TEST(NetGameMessages, ChatGoesToOneToAllOrToAllButOne)
    {
        InProcessServer server;
        NetGame& netGame = server.GetNetGame();
        auto first = server.Connect();
        auto second = server.Connect();
        const RakNet::RakNetGUID firstGuid = server.GuidOf(*first);
        const auto chat = vesk::rpcs::ChatMessageRpc;
        // Money to everyone marks the end of each step's chat for both clients.
        auto marker = [&] { netGame.SendMoney(0, RakNet::UNASSIGNED_RAKNET_GUID); };

        // No guid and no exclusion: everyone receives it.
        netGame.SendChat("all", vesk::Colour(), RakNet::UNASSIGNED_RAKNET_GUID, false);
        marker();
        EXPECT_EQ(CountBeforeMoney(*first, chat), 1);
        EXPECT_EQ(CountBeforeMoney(*second, chat), 1);

        // A guid without the exclusion flag: only that client receives it.
        netGame.SendChat("one", vesk::Colour(), firstGuid, false);
        marker();
        EXPECT_EQ(CountBeforeMoney(*first, chat), 1);
        EXPECT_EQ(CountBeforeMoney(*second, chat), 0);

        // A guid with the exclusion flag: everyone except that client.
        netGame.SendChat("others", vesk::Colour(), firstGuid, true);
        marker();
        EXPECT_EQ(CountBeforeMoney(*first, chat), 0);
        EXPECT_EQ(CountBeforeMoney(*second, chat), 1);

        // No guid but the exclusion flag: nobody is excluded, so both receive it.
        netGame.SendChat("each", vesk::Colour(), RakNet::UNASSIGNED_RAKNET_GUID, true);
        marker();
        EXPECT_EQ(CountBeforeMoney(*first, chat), 1);
        EXPECT_EQ(CountBeforeMoney(*second, chat), 1);
    }

    TEST(NetGameMessages, KickSendsTheReasonAndClosesTheConnection)
    {
        InProcessServer server;
        NetGame& netGame = server.GetNetGame();
        auto kicked = server.Connect();
        auto bystander = server.Connect();

        // Addresses without a connection: nothing happens to anyone.
        netGame.Kick(RakNet::SystemAddress("127.0.0.1", 1), "nobody");
        // Neither this address nor the previous one has a connection; the bystander check below
        // shows no kick went out to anyone.
        netGame.Kick(RakNet::UNASSIGNED_SYSTEM_ADDRESS, "nobody");
        netGame.Kick(kicked->GetBoundAddress(), "bye");

        // The reason arrives as a call before the disconnect notification.
        EXPECT_EQ(ArgumentsOf(*kicked, vesk::rpcs::KickRpc), (Bytes{0x00, 0x03, 'b', 'y', 'e'}));
        EXPECT_TRUE(kicked->WaitFor(
            [](const ReceivedMessage& message) { return message.id == ID_DISCONNECTION_NOTIFICATION; }, 5s));
        netGame.SendMoney(0, server.GuidOf(*bystander));
        // No kick call reached the bystander before the marker, and it is still connected.
        EXPECT_EQ(CountBeforeMoney(*bystander, vesk::rpcs::KickRpc), 0);
        EXPECT_TRUE(bystander->IsConnected());
    }

    TEST(NetGameSettings, AnnounceAndPasswordChangeThePeerTheListingAndTheConfiguration)
    {
        // Announcing starts off, so turning it on is a real change.
        InProcessServer server("Server.Announce = false");
        NetGame& netGame = server.GetNetGame();
        vesk::ConfigManager& config = *server.GetServer().GetConfigManager();
        server.Steam().Clear();

        netGame.SetAnnounce(true);
        EXPECT_EQ(server.Steam().Calls(), Calls{"EnableHeartbeats(true)"});
        // Both default arguments are false, so the true can only come from the value NetGame
        // stored.
        EXPECT_TRUE(config.GetValue<bool>("Server", "Announce", false, false));
        netGame.SetAnnounce(false);
        EXPECT_EQ(server.Steam().CallsStartingWith("EnableHeartbeats"),
            (Calls{"EnableHeartbeats(true)", "EnableHeartbeats(false)"}));
        // Both default arguments are true here, so the false comes from the stored value.
        EXPECT_FALSE(config.GetValue<bool>("Server", "Announce", true, true));

        // The password is written to the configuration and applied to the peer at once, as the two
        // connections below show.
        netGame.SetPassword("pw");
        EXPECT_EQ(config.GetValue<std::string>("Server", "Password", "", ""), "pw");
        RpcClient refused;
        EXPECT_EQ(refused.Connect("127.0.0.1", server.Port()), ID_INVALID_PASSWORD);
        EXPECT_NO_THROW(server.Connect("pw"));
        server.Steam().Clear();
        // Sixty seconds ahead, so the listing is due and picks up the new password.
        netGame.UpdateServerInfo(vesk::Timer::Now() + 60 * Second);
        EXPECT_EQ(server.Steam().CallsStartingWith("SetPasswordProtected"), Calls{"SetPasswordProtected(true)"});
        // The game data set at start-up stays as it was.
        EXPECT_THAT(server.Steam().CallsStartingWith("SetGameData"), IsEmpty());

        // An empty password opens the server again.
        netGame.SetPassword("");
        EXPECT_NO_THROW(server.Connect());
    }

    TEST(NetGameShutdown, LogsOffThenClosesThePeer)
    {
        LogCapture log;
        InProcessServer server;
        auto client = server.Connect();
        // Clearing first leaves only the shut-down calls.
        server.Steam().Clear();
        server.Stop();

        // The check starts at the heartbeat call, so it ignores whatever Stop calls before it.
        EXPECT_EQ(From(server.Steam().Calls(), "EnableHeartbeats"),
            (Calls{"EnableHeartbeats(false)", "LogOff", "Shutdown", "UnregisterTicketCallback"}));
        EXPECT_THAT(log.Text(), HasSubstr("[info ] Server shutdown"));
        // The connected client is told of the disconnect when the peer closes.
        EXPECT_TRUE(client->WaitFor(
            [](const ReceivedMessage& message) { return message.id == ID_DISCONNECTION_NOTIFICATION; }, 5s));
    }

    TEST(NetGameBans, LoadedAtStartUpAndSavedBesideTheConfiguration)
    {
        LogCapture log;
        InProcessServer server("", {}, [](InProcessServer& s) {
            // The hook writes the bans file before the server loads it at start-up; its two lines
            // use different id forms.
            s.Dir().WriteFile("bans.txt", "76561197960287930\nSTEAM_0:1:11101\n");
        });
        NetGame& netGame = server.GetNetGame();
        EXPECT_THAT(log.Text(), HasSubstr("[info ] Loaded 2 bans."));
        EXPECT_EQ(netGame.GetBans().size(), 2u);

        // An id already banned is refused as a duplicate.
        EXPECT_FALSE(netGame.AddBanEntry(vesk::SteamID(76561197960287930ull)));
        EXPECT_TRUE(netGame.AddBanEntry(vesk::SteamID(76561197960299999ull)));
        netGame.SaveBans();
        // Saving and loading again reads back three: the two from the file and the new one.
        netGame.LoadBans();
        EXPECT_EQ(netGame.GetBans().size(), 3u);
        EXPECT_TRUE(netGame.GetBans().count(vesk::SteamID(76561197960299999ull)));
    }
}

#include "net/packets/RequestJoin.h"
#include "net/packets/SyncPackets.h"
#include "net/RPC3.h"
#include "world/Grid.h"
#include "world/Player.h"
#include "world/Streamer.h"
#include "world/PlayerManager.h"

namespace
{
    // A server with one client that has become a player.
    class NetGameWithPlayer : public ::testing::Test
    {
    protected:
        // The client becomes a player through the player manager, without the join handshake.
        void SetUp() override
        {
            client = server.Connect();
            guid = server.GuidOf(*client);
            vesk::packets::RequestJoin request;
            request.version = 31;
            request.steamId = vesk::SteamID(76561197960287930ull);
            request.name = "Walker";
            request.position = vesk::Vector3(1, 2, 3);
            player = server.GetServer().GetPlayerManager()->Add(request, guid);
            // A failed ASSERT in SetUp skips the test body.
            ASSERT_TRUE(player);
        }

        // A cut sync keeps the first half of its bytes. The time stamp is the same nine-byte
        // prefix, starting with 27 (0x1B), as the process test's time-stamped frame.
        bool SendOnFoot(const vesk::Vector3& position, bool cut = false, bool timeStamped = false)
        {
            vesk::packets::OnFootSyncPacket sync;
            sync.body.transform.position = position;
            sync.body.health = 100.0f;
            RakNet::BitStream message;
            sync.Serialize(message);
            Bytes bytes(message.GetData(), message.GetData() + message.GetNumberOfBytesUsed());
            if (cut)
                bytes.resize(bytes.size() / 2);
            if (timeStamped)
                bytes.insert(bytes.begin(), {27, 0, 0, 0, 0, 0, 0, 0, 1});
            return client->SendRaw(bytes);
        }

        // Constructed with the fixture, before SetUp connects the client.
        InProcessServer server;
        std::unique_ptr<RpcClient> client;
        RakNet::RakNetGUID guid;
        std::shared_ptr<vesk::entities::Player> player;
    };

    TEST_F(NetGameWithPlayer, OnFootSyncMovesThePlayerAndCutSyncsAreDropped)
    {
        LogCapture log;
        // The first sync with health spawns the player at the spawn position.
        ASSERT_TRUE(SendOnFoot(vesk::Vector3(10, 20, 30)));
        // The first sync with health moves the player to the spawn position, which differs from
        // where it was added.
        ASSERT_TRUE(server.TickUntil([&] { return player->GetPosition() != vesk::Vector3(1, 2, 3); }));
        const vesk::Vector3 spawned = player->GetPosition();

        // A cut sync changes nothing; the marker after it shows it was read.
        ASSERT_TRUE(SendOnFoot(vesk::Vector3(40, 50, 60), true));
        // Marker: once 200 is logged, the cut sync was read and dropped.
        client->SendRaw(Bytes{200});
        ASSERT_TRUE(server.TickUntil([&] { return log.Text().find("Unhandled packet 200") != std::string::npos; }));
        EXPECT_EQ(player->GetPosition(), spawned);

        // Far away: the player moves and the grid follows it to its cell.
        ASSERT_TRUE(SendOnFoot(vesk::Vector3(7000, 80, 9000)));
        ASSERT_TRUE(server.TickUntil([&] { return player->GetPosition() == vesk::Vector3(7000, 80, 9000); }));
        const vesk::Grid& grid = *server.GetServer().GetStreamer()->GetGrid();
        // The cell comes from the first and third coordinates of the position.
        EXPECT_EQ(player->GetCellId(), grid.GetCellId(7000, 9000));

        // A client may put a time stamp before its sync.
        ASSERT_TRUE(SendOnFoot(vesk::Vector3(7100, 80, 9000), false, true));
        // The time-stamped sync is read past its prefix and moves the player.
        EXPECT_TRUE(server.TickUntil([&] { return player->GetPosition() == vesk::Vector3(7100, 80, 9000); }));
    }

    TEST_F(NetGameWithPlayer, SyncsOfAConnectionWithoutPlayerChangeNothing)
    {
        auto stranger = server.Connect();
        vesk::packets::OnFootSyncPacket sync;
        sync.body.transform.position = vesk::Vector3(5, 5, 5);
        RakNet::BitStream message;
        sync.Serialize(message);
        stranger->SendRaw(message);
        stranger->SendRaw(Bytes{200});
        // The server handles nothing until it is ticked, so a capture made after the sends still
        // sees the marker.
        LogCapture log;
        ASSERT_TRUE(server.TickUntil([&] { return log.Text().find("Unhandled packet 200") != std::string::npos; }));
        // The stranger's sync reached no player, and the existing one stayed where it was added.
        EXPECT_EQ(player->GetPosition(), vesk::Vector3(1, 2, 3));
    }

    TEST_F(NetGameWithPlayer, DisconnectOfAPlayerLogsItsLeavingAndRemovesIt)
    {
        LogCapture log;
        vesk::PlayerManager& players = *server.GetServer().GetPlayerManager();
        client->Disconnect();
        ASSERT_TRUE(server.TickUntil([&] { return players.GetPlayerCount() == 0; }));
        EXPECT_THAT(log.Text(), HasSubstr("[info ] Walker left the server (127.0.0.1)"));
        // The leaving player's Steam session is ended with the platform.
        EXPECT_THAT(server.Steam().Calls(), ::testing::Contains("EndAuthSession(76561197960287930)"));
    }

    TEST_F(NetGameWithPlayer, ListingCountsThePlayers)
    {
        server.Steam().Clear();
        // Sixty seconds ahead, so the listing is due and counts the one player.
        server.GetNetGame().UpdateServerInfo(vesk::Timer::Now() + 60 * Second);
        EXPECT_EQ(server.Steam().CallsStartingWith("SetMapName"), Calls{"SetMapName(Players: 1/5000)"});
        EXPECT_EQ(server.Steam().CallsStartingWith("SetKeyValue(players"), Calls{"SetKeyValue(players, 1)"});
    }

    TEST_F(NetGameWithPlayer, RpcSenderIsThePlayerOfTheCallingConnection)
    {
        NetGame& netGame = server.GetNetGame();
        std::vector<std::shared_ptr<vesk::entities::Player>> senders;
        // A handler for a test id records whom NetGame names as the sender of each call.
        netGame.GetRpcPlugin()->GetRpcTable().Register(0x0BADCAFE, false, [&](vesk::rpcs::InvokeArgs&) {
            senders.push_back(netGame.GetRpcSender());
            return vesk::rpcs::InvokeResultCodes::Success;
        });
        auto stranger = server.Connect();
        // A call from the connection that has a player names that player.
        client->SendRpc(0x0BADCAFE, std::nullopt);
        ASSERT_TRUE(server.TickUntil([&] { return senders.size() == 1; }));
        stranger->SendRpc(0x0BADCAFE, std::nullopt);
        ASSERT_TRUE(server.TickUntil([&] { return senders.size() == 2; }));
        EXPECT_EQ(senders[0], player);
        // A call from a connection without a player gives an empty sender.
        EXPECT_EQ(senders[1], nullptr);
    }

    TEST_F(NetGameWithPlayer, TicketAnswerForAPlayerKeepsItsSession)
    {
        // The same ticket answer as the tick test above, but for a Steam id the player holds, so
        // its session stays.
        server.Steam().QueueTicketResponse({76561197960287930ull, 0, 76561197960287930ull});
        server.Steam().Clear();
        server.GetServer().Tick();
        EXPECT_THAT(server.Steam().CallsStartingWith("EndAuthSession"), IsEmpty());
    }
}
