#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk
{
    class ConfigManager;
    class Server;

    // IPv4 address and port of a query sender, both in host byte order.
    struct QueryAddress
    {
        uint32_t address = 0;
        uint16_t port = 0;

        bool operator==(const QueryAddress& other) const { return address == other.address && port == other.port; }
    };

    struct QueryAddressHash
    {
        size_t operator()(const QueryAddress& a) const { return static_cast<size_t>(a.port ^ a.address); }
    };

    struct QueryChallenge
    {
        uint32_t requestId = 0;
        int32_t value = 0;
        std::string text;  // value in decimal
        int64_t timeStamp = 0;  // 100-ns ticks of the last renewal
    };

    struct QueryPlayerRow
    {
        std::string name;
        std::string platformId;  // SteamID text form
        uint16_t ping = 0;
    };

    // What one refresh publishes; numplayers is the number of rows.
    struct QueryServerInfo
    {
        std::string name;
        std::string description;
        bool passworded = false;
        uint32_t maxPlayers = 0;
        std::vector<QueryPlayerRow> players;
    };

    // Answers server-browser queries arriving on the game port. It owns no
    // socket: the game socket's receive hook hands it every datagram on the
    // transport's receive thread, while the main thread's Tick expires
    // challenges and refreshes the published values, so the mutex guards the
    // challenge table and the prepared reply bodies between the two.
    class GS4QueryServer
    {
    public:
        using Clock = std::function<int64_t()>;  // 100-ns ticks
        using InfoSource = std::function<QueryServerInfo()>;

        static constexpr size_t kMaxPiece = 8175;
        static constexpr int64_t kChallengeLifetime = 30LL * 10000000;
        static constexpr int64_t kRefreshInterval = 30LL * 10000000;
        // Challenge requests need no proof of address, so spoofed senders
        // could otherwise grow the table without limit for 30 s at a time. A
        // full table drops its least recently renewed record: refusing the
        // newcomer instead would let a flood lock out every real client.
        static constexpr size_t kMaxChallenges = 65536;

        // Publishes the server's configuration and player pool.
        explicit GS4QueryServer(Server* server);
        // source runs on the main thread at each refresh; an empty clock reads
        // the wall clock.
        GS4QueryServer(InfoSource source, Clock clock);

        GS4QueryServer(const GS4QueryServer&) = delete;
        GS4QueryServer& operator=(const GS4QueryServer&) = delete;

        // For the receive hook: answers a query datagram by sending its replies
        // to the sender on the given socket. Always false, so the datagram
        // still goes on to the transport.
        bool HandlePacket(int socket, const void* data, size_t length, const sockaddr* sender,
                          socklen_t senderLength);

        // The replies to one datagram, each one datagram; empty when it is not
        // an answerable query.
        std::vector<std::string> Answer(const uint8_t* data, size_t length, const QueryAddress& sender);

        // Main thread, once per server tick.
        void Tick();

        size_t GetChallengeCount();

    private:
        std::vector<std::string> AnswerChallenge(const uint8_t* data, size_t length, const QueryAddress& sender);
        std::vector<std::string> AnswerInfo(const uint8_t* data, size_t length, const QueryAddress& sender);
        void Publish(const QueryServerInfo& info);
        void DropOldestChallenge();

        InfoSource m_source;
        Clock m_clock;
        int64_t m_lastRefresh;
        bool m_refreshed = false;

        std::mutex m_mutex;
        // Records in the order of their last renewal, oldest first, so that
        // both eviction and expiry take them from the front; the map finds a
        // sender's record.
        using ChallengeList = std::list<std::pair<QueryAddress, QueryChallenge>>;
        ChallengeList m_challengeOrder;
        std::unordered_map<QueryAddress, ChallengeList::iterator, QueryAddressHash> m_challenges;
        std::random_device m_seedSource;
        // Prepared by the refresh: the info pairs, and the same followed by
        // the player rows.
        std::string m_infoBody;
        std::string m_fullBody;
    };

    // The configured values a refresh publishes (no player rows, no maximum),
    // read under the configuration's shared lock.
    QueryServerInfo ReadQueryConfig(ConfigManager& config);
}
