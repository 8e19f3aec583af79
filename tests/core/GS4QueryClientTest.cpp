// The query responder against a real server-browser client: quakestat's
// GameSpy 4 query over loopback, with a small UDP loop standing in for the
// game socket's receive hook.
#include "core/GS4QueryServer.h"

#include "support/ServerProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

using vesk::GS4QueryServer;
using vesk::QueryServerInfo;

namespace
{
    // Binds a UDP socket to a free loopback port and serves it on a background thread. Each
    // datagram goes to GS4QueryServer::Answer, and every returned reply is sent back to the
    // sender. If bind fails, no thread starts and GetPort stays 0, which the test checks.
    class LoopbackGamePort
    {
    public:
        explicit LoopbackGamePort(GS4QueryServer& query) : m_query(query)
        {
            m_socket = ::socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                return;
            socklen_t length = sizeof address;
            ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
            m_port = ntohs(address.sin_port);
            m_thread = std::thread([this] { Run(); });
        }

        ~LoopbackGamePort()
        {
            // The flag is atomic because Run reads it on the worker thread. The 50 ms poll timeout
            // bounds how long join waits.
            m_stop = true;
            if (m_thread.joinable())
                m_thread.join();
            ::close(m_socket);
        }

        uint16_t GetPort() const { return m_port; }

    private:
        // What the receive hook does with each datagram of the game port, plus
        // the last-piece flag (see the top of the file).
        void Run()
        {
            char buffer[1492];
            while (!m_stop)
            {
                pollfd wait{m_socket, POLLIN, 0};
                // Both a timeout and a poll error loop back to recheck the stop flag.
                if (::poll(&wait, 1, 50) != 1)
                    continue;
                sockaddr_storage from{};
                socklen_t fromLength = sizeof from;
                const ssize_t n = ::recvfrom(m_socket, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                                             &fromLength);
                // Only IPv4 senders are answered, since the address handed to Answer is a 32-bit
                // address and a port, both converted to host byte order.
                if (n < 0 || from.ss_family != AF_INET)
                    continue;
                const auto* in = reinterpret_cast<const sockaddr_in*>(&from);
                auto replies = m_query.Answer(reinterpret_cast<const uint8_t*>(buffer), size_t(n),
                                              {ntohl(in->sin_addr.s_addr), ntohs(in->sin_port)});
                for (const auto& reply : replies)
                    ::sendto(m_socket, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
            }
        }

        GS4QueryServer& m_query;
        int m_socket = -1;
        uint16_t m_port = 0;
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };

    TEST(QueryClientTest, QuakestatReadsTheInfoReply)
    {
        QueryServerInfo info;
        info.name = "Loopback Server";
        info.description = "Query test";
        info.passworded = true;
        info.maxPlayers = 32;
        info.players = {{"Alice", "STEAM_0:1:42", 50}, {"Bob", "STEAM_0:0:7", 120}};
        // The info source returns a copy of info, and no clock is supplied. Tick runs before any
        // query so that replies carry these values rather than the empty info given before the
        // first refresh.
        GS4QueryServer query([&] { return info; }, nullptr);
        query.Tick();

        LoopbackGamePort port(query);
        ASSERT_NE(port.GetPort(), 0);
        // stderr is merged so client errors show in the failure output. The JSON text is searched
        // for each field rather than parsed.
        const std::string output = vesk::test::RunCommand("quakestat -nocfg -json -R -P -errors -timeout 10 -gs4 127.0.0.1:" +
                                              std::to_string(port.GetPort()) + " 2>&1");
        for (const char* expected :
             {"\"status\": \"online\"", "\"name\": \"Loopback Server\"", "\"numplayers\": 2", "\"maxplayers\": 32",
              "\"description\": \"Query test\"", "\"password\": \"True\"", "\"version\": \"719\""})
            EXPECT_NE(output.find(expected), std::string::npos) << expected << " missing in:\n" << output;
    }
}
