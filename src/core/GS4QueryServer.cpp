#include "core/GS4QueryServer.h"

#include "core/ConfigManager.h"
#include "core/Server.h"
#include "net/NetGame.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "shared/Timer.h"

#include <boost/thread/shared_lock_guard.hpp>

#include "RakPeerInterface.h"

#include <netinet/in.h>

#include <algorithm>
#include <iterator>
#include <map>

namespace vesk
{
    namespace
    {
        constexpr uint8_t kHeader0 = 0xFE;
        constexpr uint8_t kHeader1 = 0xFD;
        constexpr uint8_t kChallengeRequest = 0x09;
        constexpr uint8_t kInfoRequest = 0x00;
        constexpr uint32_t kInfoOnly = 0xFFFFFF01;
        constexpr uint32_t kInfoAndPlayers = 0xFFFFFF02;
        constexpr size_t kChallengeRequestLength = 3 + 4;
        constexpr size_t kInfoRequestLength = 3 + 4 + 4 + 4;

        uint32_t ReadU32(const uint8_t* p)
        {
            return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
        }

        void AppendU16(std::string& out, uint16_t v)
        {
            out.push_back(char(v >> 8));
            out.push_back(char(v));
        }

        void AppendU32(std::string& out, uint32_t v)
        {
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(char(v >> shift));
        }

        // A zero byte inside a text would end it early on the client and shift
        // every field after it (player names come from clients), so a text
        // stops at its first zero byte.
        void AppendText(std::string& out, const std::string& text)
        {
            out.append(text.c_str());
            out.push_back('\0');
        }

        // One row per player of the pool in id order: name, SteamID text and
        // Player::GetPing kept in 16 bits (-1, no ping yet, reads 0xFFFF).
        // The pool is not part of the server yet, so there are no rows.
        // One row per pool player in id order; a missing ping (-1) wraps to
        // 0xFFFF in its 16 bits.
        std::vector<QueryPlayerRow> GatherPlayerRows(Server& server)
        {
            std::vector<QueryPlayerRow> rows;
            const std::shared_ptr<PlayerManager> players = server.GetPlayerManager();
            if (!players)
                return rows;
            for (const auto& player : players->GetPlayers().get<PlayerManager::ById>())
                rows.push_back({player->GetName(), player->GetSteamId().GetText(),
                                static_cast<uint16_t>(player->GetPing())});
            return rows;
        }
    }

    QueryServerInfo ReadQueryConfig(ConfigManager& config)
    {
        boost::shared_lock_guard<boost::shared_mutex> lock(config.GetLock());
        QueryServerInfo info;
        info.name = config.GetValue<std::string>("Server", "Name", "", "");
        info.description = config.GetValue<std::string>("Server", "Description", "", "");
        info.passworded = !config.GetValue<std::string>("Server", "Password", "", "").empty();
        return info;
    }

    GS4QueryServer::GS4QueryServer(Server* server)
        : GS4QueryServer(
              [server] {
                  QueryServerInfo info = ReadQueryConfig(*server->GetConfigManager());
                  // What the peer was started with: the key read again may give
                  // another value (a function, a script's write).
                  const std::shared_ptr<NetGame> netGame = server->GetNetGame();
                  if (netGame && netGame->GetPeer())
                      info.maxPlayers = netGame->GetPeer()->GetMaximumIncomingConnections();
                  info.players = GatherPlayerRows(*server);
                  return info;
              },
              nullptr)
    {
    }

    GS4QueryServer::GS4QueryServer(InfoSource source, Clock clock)
        : m_source(std::move(source)), m_clock(clock ? std::move(clock) : Clock(Timer::Now))
    {
        m_lastRefresh = m_clock();
        // Until the first refresh: no pairs, and no players.
        m_infoBody.assign(1, '\0');
        m_fullBody.assign(3, '\0');
    }

    bool GS4QueryServer::HandlePacket(int socket, const void* data, size_t length, const sockaddr* sender,
                                      socklen_t senderLength)
    {
        if (data == nullptr || sender == nullptr || senderLength < socklen_t(sizeof(sockaddr_in)) ||
            sender->sa_family != AF_INET)
            return false;
        const auto* in = reinterpret_cast<const sockaddr_in*>(sender);
        const QueryAddress from{ntohl(in->sin_addr.s_addr), ntohs(in->sin_port)};
        // A failed send is not retried: the client asks again.
        for (const std::string& reply : Answer(static_cast<const uint8_t*>(data), length, from))
            ::sendto(socket, reply.data(), reply.size(), 0, sender, senderLength);
        return false;
    }

    std::vector<std::string> GS4QueryServer::Answer(const uint8_t* data, size_t length, const QueryAddress& sender)
    {
        if (data == nullptr || length < 3 || data[0] != kHeader0 || data[1] != kHeader1)
            return {};
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (data[2])
        {
        case kChallengeRequest:
            return AnswerChallenge(data, length, sender);
        case kInfoRequest:
            return AnswerInfo(data, length, sender);
        default:
            return {};
        }
    }

    // Request: FE FD 09, request id (u32).
    // Reply:   09, request id (u32), challenge value in decimal, 00.
    std::vector<std::string> GS4QueryServer::AnswerChallenge(const uint8_t* data, size_t length,
                                                             const QueryAddress& sender)
    {
        if (length < kChallengeRequestLength)
            return {};
        auto it = m_challenges.find(sender);
        if (it != m_challenges.end())
        {
            m_challengeOrder.splice(m_challengeOrder.end(), m_challengeOrder, it->second);
        }
        else
        {
            if (m_challenges.size() >= kMaxChallenges)
                DropOldestChallenge();
            m_challengeOrder.emplace_back(sender, QueryChallenge{});
            it = m_challenges.emplace(sender, std::prev(m_challengeOrder.end())).first;
        }
        QueryChallenge& challenge = it->second->second;
        challenge.requestId = ReadU32(data + 3);
        // A generator freshly seeded from the system's entropy for every
        // challenge, so that the values handed out reveal nothing about the
        // next ones (a long-lived Mersenne Twister can be reconstructed from
        // its outputs).
        std::mt19937 generator(m_seedSource());
        challenge.value = static_cast<int32_t>(int64_t(generator()) - (int64_t(1) << 31));
        challenge.text = std::to_string(challenge.value);
        challenge.timeStamp = m_clock();

        std::string reply;
        reply.push_back(char(kChallengeRequest));
        AppendU32(reply, challenge.requestId);
        AppendText(reply, challenge.text);
        return {reply};
    }

    // Request: FE FD 00, request id (u32), challenge value (i32), request word (u32).
    // Reply, per piece of at most 8175 body bytes: 00, request id (u32),
    // "splitnum" 00, piece number (u8, 0x80 set on the last piece), 00, the piece.
    std::vector<std::string> GS4QueryServer::AnswerInfo(const uint8_t* data, size_t length,
                                                        const QueryAddress& sender)
    {
        if (length < kInfoRequestLength)
            return {};
        const auto it = m_challenges.find(sender);
        if (it == m_challenges.end())
            return {};
        const uint32_t requestId = ReadU32(data + 3);
        const auto value = static_cast<int32_t>(ReadU32(data + 7));
        const QueryChallenge& challenge = it->second->second;
        if (requestId != challenge.requestId || value != challenge.value)
            return {};

        const std::string* body;
        switch (ReadU32(data + 11))
        {
        case kInfoOnly:
            body = &m_infoBody;
            break;
        case kInfoAndPlayers:
            body = &m_fullBody;
            break;
        default:
            return {};
        }

        // The piece number has seven bits: a body longer than 128 pieces is cut
        // there rather than sending numbers that wrap.
        const size_t pieces = std::min<size_t>((body->size() + kMaxPiece - 1) / kMaxPiece, 128);
        std::vector<std::string> replies;
        for (size_t index = 0; index < pieces; ++index)
        {
            std::string reply;
            reply.push_back(char(kInfoRequest));
            AppendU32(reply, requestId);
            AppendText(reply, "splitnum");
            // Query clients read the piece number from the first byte and wait
            // for the 0x80 flag that marks the last piece.
            reply.push_back(char(index | (index + 1 == pieces ? 0x80 : 0x00)));
            reply.push_back('\0');
            reply.append(*body, index * kMaxPiece, kMaxPiece);
            replies.push_back(std::move(reply));
        }
        return replies;
    }

    void GS4QueryServer::Tick()
    {
        const int64_t now = m_clock();
        const bool refresh = !m_refreshed || now - m_lastRefresh > kRefreshInterval;
        // Gathered before locking: it reads main-thread state only, and the
        // receive thread should not wait on the configuration.
        QueryServerInfo info;
        if (refresh && m_source)
            info = m_source();

        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Renewal order is time-stamp order while the clock runs forward;
            // after the wall clock is set back, records wait behind older ones
            // for at most the size of the jump.
            while (!m_challengeOrder.empty() && now - m_challengeOrder.front().second.timeStamp >= kChallengeLifetime)
                DropOldestChallenge();
        }
        if (!refresh)
            return;
        Publish(info);
        m_lastRefresh = now;
        m_refreshed = true;
    }

    // Body: for each info pair in key order, key 00 value 00; then 00.
    // With players, followed by the row count (u16) and per row: name 00,
    // platform id 00, ping (u16).
    void GS4QueryServer::Publish(const QueryServerInfo& info)
    {
        const std::map<std::string, std::string> pairs = {
            {"hostname", info.name},
            {"description", info.description},
            {"password", info.passworded ? "True" : "False"},
            {"numplayers", std::to_string(info.players.size())},
            {"maxplayers", std::to_string(info.maxPlayers)},
            {"version", "719"},
        };
        std::string infoBody;
        for (const auto& pair : pairs)
        {
            AppendText(infoBody, pair.first);
            AppendText(infoBody, pair.second);
        }
        infoBody.push_back('\0');

        // The count is 16 bits wide; rows past it could not be told apart.
        const size_t rows = std::min<size_t>(info.players.size(), 0xFFFF);
        std::string fullBody = infoBody;
        AppendU16(fullBody, uint16_t(rows));
        for (size_t i = 0; i < rows; ++i)
        {
            AppendText(fullBody, info.players[i].name);
            AppendText(fullBody, info.players[i].platformId);
            AppendU16(fullBody, info.players[i].ping);
        }

        std::lock_guard<std::mutex> lock(m_mutex);
        m_infoBody.swap(infoBody);
        m_fullBody.swap(fullBody);
    }

    void GS4QueryServer::DropOldestChallenge()
    {
        m_challenges.erase(m_challengeOrder.front().first);
        m_challengeOrder.pop_front();
    }

    size_t GS4QueryServer::GetChallengeCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_challenges.size();
    }
}
