/*
 * Tests GS4QueryServer through Answer, using a fixture whose info source counts its calls and
 * whose clock the tests move in steps of kSecond. A client first sends a challenge request (FE FD
 * 09 and a request id) and receives the id back with a decimal challenge. It then sends an info
 * request carrying the id, the challenge and a request word, and receives the info body, followed
 * by player rows when the word is 0xFFFFFF02. Tick refreshes the published info and expires
 * challenges, so tests advance now and call Tick to drive both.
 */
#include "core/GS4QueryServer.h"

#include "core/ConfigManager.h"
#include "core/Server.h"
#include "support/InProcessServer.h"

#include <gtest/gtest.h>

#include <lua.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

using namespace std::string_literals;
using vesk::GS4QueryServer;
using vesk::QueryAddress;
using vesk::QueryPlayerRow;
using vesk::QueryServerInfo;

namespace
{
    // The clock lambda returns now in these units, and the expiry and refresh tests move it in
    // multiples of this value.
    constexpr int64_t kSecond = 10000000;
    const QueryAddress kClient{0x01020304, 5000};  // 1.2.3.4:5000

    // Builds a byte string from values 0 to 255. The char cast keeps values above 127 as their low
    // byte.
    std::string Bytes(std::initializer_list<int> bytes)
    {
        std::string out;
        for (int b : bytes)
            out.push_back(char(b));
        return out;
    }

    // Puts the most significant byte first: 0x01020304 gives 01 02 03 04.
    std::string BigEndian32(uint32_t v)
    {
        return Bytes({int(v >> 24) & 0xFF, int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v) & 0xFF});
    }

    // An info request is the header FE FD, type 00, then the request id, the challenge and the
    // request word, each four big-endian bytes, 15 bytes in all.
    std::string InfoRequest(uint32_t requestId, int32_t challenge, uint32_t word)
    {
        return Bytes({0xFE, 0xFD, 0x00}) + BigEndian32(requestId) + BigEndian32(uint32_t(challenge)) +
               BigEndian32(word);
    }

    class QueryServerTest : public ::testing::Test
    {
    protected:
        std::vector<std::string> Ask(const std::string& datagram, const QueryAddress& from = kClient)
        {
            return query.Answer(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), from);
        }

        // Runs the challenge exchange and returns the challenge value handed out.
        int32_t Challenge(const QueryAddress& from = kClient, uint32_t requestId = 0x01020304)
        {
            const auto replies = Ask(Bytes({0xFE, 0xFD, 0x09}) + BigEndian32(requestId), from);
            EXPECT_EQ(replies.size(), 1u);
            if (replies.size() != 1)
                return 0;
            return int32_t(std::stoll(replies[0].substr(5)));
        }

        int64_t now = 1000 * kSecond;
        // Counts how often the server pulls info, so tests can see exactly when a refresh
        // happened.
        int sourceCalls = 0;
        QueryServerInfo published;
        GS4QueryServer query{[this] {
                                 ++sourceCalls;
                                 return published;
                             },
                             [this] { return now; }};
    };

    TEST_F(QueryServerTest, ChallengeReplyEchoesRequestIdAndCarriesTheValueInDecimal)
    {
        std::vector<std::string> texts;
        // Eight requests come from one sender. Each reply must be 09, the echoed id, decimal text
        // that round-trips through to_string (no leading zeros or plus sign) and fits int32, then
        // a zero. Sorting and unique prove at least two distinct values among the eight.
        for (int i = 0; i < 8; ++i)
        {
            const auto replies = Ask(Bytes({0xFE, 0xFD, 0x09, 0xDE, 0xAD, 0xBE, 0xEF}));
            ASSERT_EQ(replies.size(), 1u);
            const std::string& reply = replies[0];
            ASSERT_GE(reply.size(), 7u);
            EXPECT_EQ(reply.substr(0, 5), Bytes({0x09, 0xDE, 0xAD, 0xBE, 0xEF}));
            EXPECT_EQ(reply.back(), '\0');
            const std::string text = reply.substr(5, reply.size() - 6);
            const long long value = std::stoll(text);
            EXPECT_GE(value, INT32_MIN);
            EXPECT_LE(value, INT32_MAX);
            EXPECT_EQ(std::to_string(value), text);
            texts.push_back(text);
        }
        // Renewals replace the one record of the sender with a fresh value.
        EXPECT_EQ(query.GetChallengeCount(), 1u);
        std::sort(texts.begin(), texts.end());
        EXPECT_GT(std::unique(texts.begin(), texts.end()) - texts.begin(), 1);
    }

    TEST_F(QueryServerTest, RenewedChallengeReplacesTheOldOne)
    {
        const int32_t first = Challenge(kClient, 1);
        int32_t second = Challenge(kClient, 2);
        // A fresh value could repeat by chance, so the loop renews until it differs. The old
        // challenge then fails with either request id, and only id 2 paired with the new value is
        // answered.
        while (second == first)
            second = Challenge(kClient, 2);
        EXPECT_TRUE(Ask(InfoRequest(1, first, 0xFFFFFF01)).empty());
        EXPECT_TRUE(Ask(InfoRequest(2, first, 0xFFFFFF01)).empty());
        EXPECT_EQ(Ask(InfoRequest(2, second, 0xFFFFFF01)).size(), 1u);
    }

    TEST_F(QueryServerTest, InfoReplyBytesForAConfiguration)
    {
        published.name = "My Server";
        published.description = "Fun";
        published.passworded = true;
        published.maxPlayers = 32;
        // Tick publishes the values before the challenge, so the reply carries them.
        query.Tick();

        const int32_t challenge = Challenge(kClient, 0x0A0B0C0D);
        const auto replies = Ask(InfoRequest(0x0A0B0C0D, challenge, 0xFFFFFF01));
        ASSERT_EQ(replies.size(), 1u);
        // The reply is 00, the echoed id and splitnum, then a piece byte whose high bit marks the
        // last piece and whose low bits give its index (0x80 for a single piece), and a zero byte.
        // Key/value pairs follow, each text ended by a zero, with a final empty key closing the
        // body. The keys appear in alphabetical order, and passworded is written as True.
        EXPECT_EQ(replies[0], Bytes({0x00, 0x0A, 0x0B, 0x0C, 0x0D}) + "splitnum\0"s + Bytes({0x80, 0x00}) +
                                  "description\0Fun\0"
                                  "hostname\0My Server\0"
                                  "maxplayers\0" "32\0"
                                  "numplayers\0" "0\0"
                                  "password\0True\0"
                                  "version\0" "719\0"
                                  "\0"s);
    }

    TEST_F(QueryServerTest, PlayerReplyAppendsCountAndRows)
    {
        published.name = "S";
        published.maxPlayers = 5000;
        published.players = {{"Alice", "STEAM_0:1:42", 0x0102}, {"Bob", "STEAM_0:0:7", 0xFFFF}};
        query.Tick();

        const int32_t challenge = Challenge();
        const auto replies = Ask(InfoRequest(0x01020304, challenge, 0xFFFFFF02));
        ASSERT_EQ(replies.size(), 1u);
        // Request word 0xFFFFFF02 appends a two-byte big-endian player count to the info body.
        // Then, for each player, come the two texts ended by zeros and a two-byte big-endian
        // value, so 0x0102 is written as 01 02.
        EXPECT_EQ(replies[0], Bytes({0x00, 0x01, 0x02, 0x03, 0x04}) + "splitnum\0"s + Bytes({0x80, 0x00}) +
                                  "description\0\0"
                                  "hostname\0S\0"
                                  "maxplayers\0" "5000\0"
                                  "numplayers\0" "2\0"
                                  "password\0False\0"
                                  "version\0" "719\0"
                                  "\0"s +
                                  Bytes({0x00, 0x02}) + "Alice\0STEAM_0:1:42\0"s + Bytes({0x01, 0x02}) +
                                  "Bob\0STEAM_0:0:7\0"s + Bytes({0xFF, 0xFF}));
    }

    TEST_F(QueryServerTest, RepliesBeforeTheFirstRefreshCarryNothing)
    {
        const int32_t challenge = Challenge();
        const std::string header = Bytes({0x00, 0x01, 0x02, 0x03, 0x04}) + "splitnum\0"s + Bytes({0x80, 0x00});
        // Before the first Tick the source is never called. The info reply is the header and one
        // zero ending an empty body, and the player reply adds a zero count of two bytes.
        EXPECT_EQ(Ask(InfoRequest(0x01020304, challenge, 0xFFFFFF01)), std::vector<std::string>{header + "\0"s});
        EXPECT_EQ(Ask(InfoRequest(0x01020304, challenge, 0xFFFFFF02)),
                  std::vector<std::string>{header + Bytes({0x00, 0x00, 0x00})});
        EXPECT_EQ(sourceCalls, 0);
    }

    TEST_F(QueryServerTest, NoPlayersEndsWithAZeroCount)
    {
        query.Tick();
        const int32_t challenge = Challenge();
        const auto replies = Ask(InfoRequest(0x01020304, challenge, 0xFFFFFF02));
        ASSERT_EQ(replies.size(), 1u);
        const std::string tail = "version\0" "719\0\0"s + Bytes({0x00, 0x00});
        EXPECT_EQ(replies[0].substr(replies[0].size() - tail.size()), tail);
    }

    TEST_F(QueryServerTest, ZeroBytesInsideTextsEndTheText)
    {
        // Texts are written up to their first zero byte, so this name appears as just Evil, and no
        // second hostname key appears.
        published.name = "Evil\0hostname\0x"s;
        published.players = {{"Ma\0llory"s, "STEAM_0:0:1", 5}};
        query.Tick();
        const int32_t challenge = Challenge();
        const auto replies = Ask(InfoRequest(0x01020304, challenge, 0xFFFFFF02));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_NE(replies[0].find("hostname\0Evil\0maxplayers\0"s), std::string::npos);
        // The player name likewise is cut to Ma, followed by the id and the value 00 05.
        const std::string rows = "\0"s + Bytes({0x00, 0x01}) + "Ma\0STEAM_0:0:1\0"s + Bytes({0x00, 0x05});
        EXPECT_EQ(replies[0].substr(replies[0].size() - rows.size()), rows);
    }

    TEST_F(QueryServerTest, ChallengeOfAnotherSenderIsRefused)
    {
        query.Tick();
        // A challenge is tied to the exact address and port that asked for it, so another host or
        // another port with the same request id and value is refused.
        const int32_t challenge = Challenge(kClient, 7);
        const QueryAddress otherHost{0x05060708, 5000};
        const QueryAddress otherPort{kClient.address, 5001};
        EXPECT_TRUE(Ask(InfoRequest(7, challenge, 0xFFFFFF01), otherHost).empty());
        EXPECT_TRUE(Ask(InfoRequest(7, challenge, 0xFFFFFF01), otherPort).empty());

        // Even once the other sender holds a challenge of its own.
        Challenge(otherHost, 7);
        int32_t own = Challenge(otherPort, 7);
        // The guard covers the chance that the other port's own challenge equals the first one.
        // The original sender is still answered afterwards.
        if (own != challenge)
            EXPECT_TRUE(Ask(InfoRequest(7, challenge, 0xFFFFFF01), otherPort).empty());
        EXPECT_EQ(Ask(InfoRequest(7, challenge, 0xFFFFFF01), kClient).size(), 1u);
    }

    TEST_F(QueryServerTest, MalformedAndForeignDatagramsAreIgnored)
    {
        query.Tick();
        const int32_t challenge = Challenge(kClient, 0x11223344);
        ASSERT_EQ(Ask(InfoRequest(0x11223344, challenge, 0xFFFFFF01)).size(), 1u);

        // The same valid request is replayed after the malformed ones to show they left its record
        // intact.
        const std::string valid = InfoRequest(0x11223344, challenge, 0xFFFFFF01);
        const struct
        {
            const char* what;
            std::string datagram;
        } cases[] = {
            {"empty", ""},
            {"one byte", Bytes({0xFE})},
            {"header only", Bytes({0xFE, 0xFD})},
            {"second header byte wrong", Bytes({0xFE, 0x00, 0x09, 1, 2, 3, 4})},
            {"first header byte wrong", Bytes({0x00, 0xFD, 0x09, 1, 2, 3, 4})},
            {"platform query", Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x54})},
            {"unknown request type", Bytes({0xFE, 0xFD, 0x05, 1, 2, 3, 4})},
            {"challenge without request id", Bytes({0xFE, 0xFD, 0x09})},
            {"challenge with short request id", Bytes({0xFE, 0xFD, 0x09, 1, 2, 3})},
            {"info one byte short", valid.substr(0, valid.size() - 1)},
            {"info without fields", Bytes({0xFE, 0xFD, 0x00})},
            {"info with wrong request id", InfoRequest(0x11223345, challenge, 0xFFFFFF01)},
            {"info with wrong challenge", InfoRequest(0x11223344, int32_t(uint32_t(challenge) ^ 1), 0xFFFFFF01)},
            {"info with unknown request word", InfoRequest(0x11223344, challenge, 0xFFFFFF03)},
            {"info with zero request word", InfoRequest(0x11223344, challenge, 0)},
        };
        for (const auto& c : cases)
            EXPECT_TRUE(Ask(c.datagram).empty()) << c.what;

        // None of them touched the table: the one record still works.
        EXPECT_EQ(query.GetChallengeCount(), 1u);
        EXPECT_EQ(Ask(valid).size(), 1u);
        // Trailing bytes after the fields are tolerated.
        EXPECT_EQ(Ask(valid + "xyz").size(), 1u);
    }

    // Expiry happens only in Tick. One unit short of 30 s the record survives a Tick. At exactly
    // 30 s it is still answered until the next Tick removes it, so an age of 30 s counts as
    // expired.
    TEST_F(QueryServerTest, ChallengesExpireAfterThirtySecondsAtATick)
    {
        query.Tick();
        const int32_t challenge = Challenge();
        const std::string request = InfoRequest(0x01020304, challenge, 0xFFFFFF01);

        now += 30 * kSecond - 1;
        query.Tick();
        ASSERT_EQ(Ask(request).size(), 1u);  // answering does not renew
        now += 1;
        // Still answered until a tick removes it.
        EXPECT_EQ(Ask(request).size(), 1u);
        query.Tick();
        EXPECT_TRUE(Ask(request).empty());
        EXPECT_EQ(query.GetChallengeCount(), 0u);
    }

    // Renewing at 20 s restarts the lifetime. 20 s after the renewal the record is answered, and
    // 30 s after it a Tick removes it, 50 s after the first request.
    TEST_F(QueryServerTest, RenewalRestartsTheLifetime)
    {
        Challenge(kClient, 1);
        now += 20 * kSecond;
        const int32_t renewed = Challenge(kClient, 2);
        now += 20 * kSecond;
        query.Tick();
        EXPECT_EQ(Ask(InfoRequest(2, renewed, 0xFFFFFF01)).size(), 1u);
        now += 10 * kSecond;
        query.Tick();
        EXPECT_TRUE(Ask(InfoRequest(2, renewed, 0xFFFFFF01)).empty());
    }

    TEST_F(QueryServerTest, RefreshRunsAtTheFirstTickThenAfterMoreThanThirtySeconds)
    {
        const QueryAddress client = kClient;
        auto hostname = [&] {
            // A fresh challenge each time, so expiry does not interfere.
            const int32_t challenge = Challenge(client, 9);
            const auto replies = Ask(InfoRequest(9, challenge, 0xFFFFFF01), client);
            EXPECT_EQ(replies.size(), 1u);
            // Offset 16 skips the echoed header: 5 bytes of type and id, 9 of "splitnum\0" and the
            // two piece bytes.
            const std::string body = replies.empty() ? "" : replies[0].substr(16);
            // Adding 9 skips "hostname\0" itself.
            const size_t start = body.find("hostname\0"s) + 9;
            return body.substr(start, body.find('\0', start) - start);
        };

        published.name = "first";
        // The first Tick pulls info. A Tick exactly 30 s later does not, one unit past 30 s does,
        // and the next pull needs a further 30 s.
        query.Tick();
        EXPECT_EQ(hostname(), "first");
        EXPECT_EQ(sourceCalls, 1);

        published.name = "second";
        now += 30 * kSecond;
        query.Tick();
        EXPECT_EQ(hostname(), "first");
        EXPECT_EQ(sourceCalls, 1);

        now += 1;
        query.Tick();
        EXPECT_EQ(hostname(), "second");
        EXPECT_EQ(sourceCalls, 2);

        now += kSecond;
        query.Tick();
        EXPECT_EQ(sourceCalls, 2);
    }

    TEST_F(QueryServerTest, LargeBodyIsSplitIntoPiecesOf8175Bytes)
    {
        // Fixed part of the info body is 77 bytes; the name makes up the rest.
        published.name = std::string(20000 - 77, 'n');
        query.Tick();
        const std::string body = "description\0\0"
                                 "hostname\0"s +
                                 published.name +
                                 "\0"
                                 "maxplayers\0" "0\0"
                                 "numplayers\0" "0\0"
                                 "password\0False\0"
                                 "version\0" "719\0"
                                 "\0"s;
        // With the 77 fixed bytes the name brings the body to exactly 20000 bytes, which splits as
        // 8175, 8175 and 3650.
        ASSERT_EQ(body.size(), 20000u);

        const int32_t challenge = Challenge(kClient, 0xCAFEBABE);
        const auto replies = Ask(InfoRequest(0xCAFEBABE, challenge, 0xFFFFFF01));
        ASSERT_EQ(replies.size(), 3u);
        // Every piece repeats this 14-byte prefix and its own piece byte plus a zero. Only the
        // last piece has the high bit: 0x82 is the flag with index 2.
        const std::string header = Bytes({0x00, 0xCA, 0xFE, 0xBA, 0xBE}) + "splitnum\0"s;
        EXPECT_EQ(replies[0], header + Bytes({0x00, 0x00}) + body.substr(0, 8175));
        EXPECT_EQ(replies[1], header + Bytes({0x01, 0x00}) + body.substr(8175, 8175));
        EXPECT_EQ(replies[2], header + Bytes({0x82, 0x00}) + body.substr(16350));
        EXPECT_EQ(replies[2].size() - 16, 3650u);
    }

    TEST_F(QueryServerTest, BodyBeyond128PiecesIsCutAtTheLastNumberablePiece)
    {
        // 130 pieces' worth of name exceeds what a piece byte can number.
        published.name = std::string(130 * 8175, 'n');
        query.Tick();
        const int32_t challenge = Challenge(kClient, 7);
        const auto replies = Ask(InfoRequest(7, challenge, 0xFFFFFF01));
        // Only 128 replies are sent. Byte 14 is the piece byte: it counts up to 126, then the
        // 128th reply carries 0xFF, the last-piece flag with index 127, and the rest of the body
        // is dropped.
        ASSERT_EQ(replies.size(), 128u);
        EXPECT_EQ(uint8_t(replies[126][14]), 126);
        EXPECT_EQ(uint8_t(replies[127][14]), 0xFF);
    }

    TEST_F(QueryServerTest, FullChallengeTableDropsTheLeastRecentlyRenewedRecord)
    {
        const std::string request = Bytes({0xFE, 0xFD, 0x09, 0, 0, 0, 1});
        auto sender = [](uint32_t i) { return QueryAddress{0x0A000000 + i, 1}; };
        std::vector<int32_t> challenges;
        // Senders are one clock unit apart, so their ages give a strict order when the table fills
        // at kMaxChallenges.
        for (uint32_t i = 0; i < GS4QueryServer::kMaxChallenges; ++i)
        {
            challenges.push_back(Challenge(sender(i), 1));
            now += 1;
        }
        // The first sender renews, so the second is now the oldest.
        now += 10 * kSecond;
        challenges[0] = Challenge(sender(0), 1);

        const QueryAddress newcomer{0x0B000000, 1};
        // The newcomer evicts sender 1, the oldest record, and the count stays at the maximum.
        const int32_t newcomerChallenge = Challenge(newcomer, 1);
        EXPECT_EQ(query.GetChallengeCount(), GS4QueryServer::kMaxChallenges);
        EXPECT_EQ(Ask(InfoRequest(1, newcomerChallenge, 0xFFFFFF01), newcomer).size(), 1u);
        EXPECT_EQ(Ask(InfoRequest(1, challenges[0], 0xFFFFFF01), sender(0)).size(), 1u);
        EXPECT_TRUE(Ask(InfoRequest(1, challenges[1], 0xFFFFFF01), sender(1)).empty());
        EXPECT_EQ(Ask(InfoRequest(1, challenges[2], 0xFFFFFF01), sender(2)).size(), 1u);

        // Expiry still removes records by their age alone.
        now += 20 * kSecond;
        // 20 s later, senders 2 onward are past 30 s and removed. Sender 0, renewed with the
        // newcomer, is only 20 s old, leaving a count of 2. Sender 1 can then request a challenge
        // again.
        query.Tick();
        EXPECT_EQ(query.GetChallengeCount(), 2u);  // the renewed one and the newcomer
        EXPECT_EQ(Ask(InfoRequest(1, newcomerChallenge, 0xFFFFFF01), newcomer).size(), 1u);
        EXPECT_EQ(Ask(request, sender(1)).size(), 1u);
    }

    TEST(QueryConfigTest, ReadsTheConfiguredValuesWithTheirFallbacks)
    {
        const struct
        {
            const char* what;
            const char* code;
            const char* name;
            const char* description;
            bool passworded;
        } cases[] = {
            {"all set", "Server = { Name = 'N', Description = 'D', Password = 'pw' }", "N", "D", true},
            {"no section", "", "", "", false},
            {"empty password", "Server = { Password = '' }", "", "", false},
            {"wrong types", "Server = { Name = 1, Description = true, Password = 2 }", "", "", false},
            {"function values", "Server = { Name = function() return 'F' end }", "F", "", false},
        };
        // ReadQueryConfig takes name, description and password from Server and falls back to empty
        // texts when they are absent or of the wrong type. passworded is true only for a non-empty
        // password string, and the player list starts empty.
        for (const auto& c : cases)
        {
            vesk::ConfigManager config(nullptr);
            config.CreateState();
            ASSERT_EQ(luaL_dostring(config.GetState(), c.code), LUA_OK) << c.what;
            const QueryServerInfo info = vesk::ReadQueryConfig(config);
            EXPECT_EQ(info.name, c.name) << c.what;
            EXPECT_EQ(info.description, c.description) << c.what;
            EXPECT_EQ(info.passworded, c.passworded) << c.what;
            EXPECT_TRUE(info.players.empty()) << c.what;
        }
    }

    // The peer is started with the key's first reading; a function value read
    // again would give another number.
    TEST(QueryServerInServer, MaxPlayersIsThePeersMaximum)
    {
        vesk::test::InProcessServer server("local reads = 0\n"
                                           "Server.MaxPlayers = function() reads = reads + 1 return 7 + reads end\n");
        ASSERT_TRUE(server.GetServer().running);
        GS4QueryServer& query = *server.GetServer().GetQueryServer();
        query.Tick();
        auto ask = [&](const std::string& datagram) {
            return query.Answer(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(), kClient);
        };
        const auto challenge = ask(Bytes({0xFE, 0xFD, 0x09}) + BigEndian32(1));
        ASSERT_EQ(challenge.size(), 1u);
        const auto replies = ask(InfoRequest(1, int32_t(std::stoll(challenge[0].substr(5))), 0xFFFFFF01));
        ASSERT_EQ(replies.size(), 1u);
        // The function adds one to reads before returning, so its first call gives 7 + 1 = 8 and a
        // second call would give 9.
        EXPECT_NE(replies[0].find("maxplayers\0" "8\0"s), std::string::npos) << replies[0];
    }

    // The receive hook's entry point: replies go out on the given socket to the
    // sender, and the datagram is always passed on.
    TEST(QueryServerSocketTest, HandlePacketRepliesToTheSender)
    {
        // Both sockets bind loopback port 0 to get free ports, and the client's port is read back
        // so the reply can be addressed to it.
        auto makeSocket = [] {
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            return fd;
        };
        const int server = makeSocket();
        const int client = makeSocket();
        sockaddr_in clientAddress{};
        socklen_t length = sizeof clientAddress;
        ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&clientAddress), &length), 0);

        // With no info source and no clock only the challenge path runs. HandlePacket returns
        // false even though it sent a reply.
        GS4QueryServer query(nullptr, nullptr);
        const std::string request = Bytes({0xFE, 0xFD, 0x09, 0x00, 0x00, 0x00, 0x2A});
        EXPECT_FALSE(query.HandlePacket(server, request.data(), request.size(),
                                        reinterpret_cast<sockaddr*>(&clientAddress), length));

        pollfd wait{client, POLLIN, 0};
        // Waits up to 5 s for the reply to arrive on the client socket.
        ASSERT_EQ(::poll(&wait, 1, 5000), 1);
        char buffer[64];
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        ASSERT_GE(got, 7);
        EXPECT_EQ(std::string(buffer, 5), Bytes({0x09, 0x00, 0x00, 0x00, 0x2A}));
        EXPECT_EQ(buffer[got - 1], '\0');

        // A sender that is not IPv4 is not answered.
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        EXPECT_FALSE(query.HandlePacket(server, request.data(), request.size(), reinterpret_cast<sockaddr*>(&v6),
                                        sizeof v6));
        // The count stays at 1, so the IPv6 sender received no challenge record.
        EXPECT_EQ(query.GetChallengeCount(), 1u);

        ::close(server);
        ::close(client);
    }
}
