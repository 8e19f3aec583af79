// Server queries on the game port of the real server binary: the receive hook
// hands them to the query responder while game clients use the same port.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace
{
    using namespace std::chrono_literals;
    using namespace std::string_literals;
    namespace tools = vesk::tools;

    // A query client of our own, for the player reply that quakestat does not ask for.
    class RawQuery
    {
    public:
        // The UDP socket is left unbound, so the system picks a local port at the first sendto,
        // and the server's replies come back to that port.
        explicit RawQuery(uint16_t port)
        {
            m_socket = socket(AF_INET, SOCK_DGRAM, 0);
            m_server.sin_family = AF_INET;
            m_server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_server.sin_port = htons(port);
        }
        ~RawQuery() { close(m_socket); }

        // Sends one datagram and waits up to five seconds for one reply. A timeout gives nullopt;
        // otherwise the first datagram, up to 9000 bytes, comes back as it is.
        std::optional<std::string> Ask(const std::string& request)
        {
            sendto(m_socket, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&m_server),
                   sizeof(m_server));
            pollfd wait{m_socket, POLLIN, 0};
            if (poll(&wait, 1, 5000) != 1)
                return std::nullopt;
            char buffer[9000];
            const ssize_t n = recv(m_socket, buffer, sizeof(buffer), 0);
            return std::string(buffer, static_cast<size_t>(n));
        }

        // The single-piece body of the 0xFFFFFF02 request.
        std::optional<std::string> InfoAndPlayers()
        {
            // The same four-byte id goes into both requests and must come back at the start of the
            // final reply's header.
            const std::string id = "\x01\x02\x03\x04"s;
            const auto challenge = Ask("\xFE\xFD\x09"s + id);
            if (!challenge || challenge->size() < 6)
                return std::nullopt;
            // The challenge reply holds its number as text after a five-byte prefix. For example,
            // a prefix followed by "123" gives 123, which goes back as four bytes in network
            // order.
            const int32_t value = std::stoi(challenge->substr(5));
            const uint32_t big = htonl(static_cast<uint32_t>(value));
            const auto reply = Ask("\xFE\xFD\x00"s + id + std::string(reinterpret_cast<const char*>(&big), 4) +
                                   "\xFF\xFF\xFF\x02"s);
            // The std::string literal (the s suffix) keeps the zero bytes inside it, so the whole
            // header is compared byte by byte. Any reply that starts differently is rejected.
            const std::string header = "\x00"s + id + "splitnum\0\x80\0"s;
            if (!reply || reply->compare(0, header.size(), header) != 0)
                return std::nullopt;
            return reply->substr(header.size());
        }

    private:
        int m_socket;
        sockaddr_in m_server{};
    };

    class QueryProcess : public vesk::test::LoopbackServerTest
    {
    };

    TEST_F(QueryProcess, QueryClientsAndGameClientsShareThePort)
    {
        // The password is set so that the query output below can be checked for "password":
        // "True".
        Start("Server.Description = 'Query test'\nServer.MaxPlayers = 32\nServer.Password = 'secret'\n");
        auto client = Connect("secret");
        // A player joins before any query, so that the responder has someone to report in its
        // player count and in its player list.
        ASSERT_TRUE(tools::SendRequestJoin(*client, tools::MakeJoinRequest("Alice", 76561197960287930ull)));
        ASSERT_TRUE(client->WaitFor([](const auto& m) { return tools::ReadInit(m).has_value(); }, 10s));

        // The responder publishes what it gathered at its last refresh, at most
        // every 30 seconds: the joined player shows after the next one.
        const std::string command = "quakestat -nocfg -json -R -errors -timeout 5 -gs4 127.0.0.1:" +
                                    std::to_string(port) + " 2>&1";
        std::string output;
        // quakestat is run again and again until it reports one player, because the responder's
        // data can be up to 30 seconds old. The 45-second limit covers one refresh plus the
        // five-second timeout of a run.
        const bool refreshed = vesk::test::PollUntil(
            [&] {
                output = vesk::test::RunCommand(command);
                return output.find("\"numplayers\": 1") != std::string::npos;
            },
            45s);
        ASSERT_TRUE(refreshed) << output;
        for (const char* expected : {"\"status\": \"online\"", "\"name\": \"test server\"", "\"maxplayers\": 32",
                                     "\"description\": \"Query test\"", "\"password\": \"True\""})
            EXPECT_NE(output.find(expected), std::string::npos) << expected << " missing in:\n" << output;

        RawQuery query(port);
        const auto body = query.InfoAndPlayers();
        ASSERT_TRUE(body);
        // The body must end with this player section plus two more bytes. The section is 2 + 6 +
        // 16 = 24 bytes, so for a 100-byte body the comparison starts at 100 - 24 - 2 = 74.
        const std::string players = "\x00\x01"s + "Alice\0STEAM_0:0:11101\0"s;
        ASSERT_GE(body->size(), players.size() + 2);
        EXPECT_EQ(body->substr(body->size() - players.size() - 2, players.size()), players);

        // The game connection went on working throughout.
        EXPECT_TRUE(client->IsConnected());
    }
}

namespace
{
    // The query line of the operator's guide, as written there.
    std::string ReadmeQueryLine()
    {
        // If the guide is missing or has no line starting with "quakestat ", an empty string comes
        // back. The ends_with assertion in the test then fails and prints it.
        std::ifstream readme(std::string(vesk::test::kSourceDir) + "/server/server_readme.txt");
        for (std::string line; std::getline(readme, line);)
        {
            boost::algorithm::trim(line);
            if (boost::algorithm::starts_with(line, "quakestat "))
                return line;
        }
        return {};
    }

    TEST_F(QueryProcess, TheGuidesQueryLineGetsTheServersAnswer)
    {
        std::string command = ReadmeQueryLine();
        // The guide's line must target the loopback address on port 7777. replace_last changes
        // only that final port to the test server's port and leaves any earlier ":7777" alone.
        ASSERT_TRUE(boost::algorithm::ends_with(command, " 127.0.0.1:7777")) << command;
        Start("Server.Description = 'Query test'\n");
        boost::algorithm::replace_last(command, ":7777", ":" + std::to_string(port));
        // quakestat gives up after a few tries; a busy server gets another go.
        std::string output;
        EXPECT_TRUE(vesk::test::PollUntil(
            [&] {
                output = vesk::test::RunCommand(command + " 2>&1");
                return output.find("test server") != std::string::npos;
            },
            60s))
            << command << ":\n" << output;
        // The checks read "password=False" because this Start call sets no password, unlike the
        // test above.
        for (const char* expected : {" 0/5000 ", "description=Query test,password=False,version=719"})
            EXPECT_NE(output.find(expected), std::string::npos) << expected << " missing in:\n" << output;
    }
}
