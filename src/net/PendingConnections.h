#pragma once

#include "RakNetTypes.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk
{
    // The connections that have not joined yet. The peer gives a connection
    // its slot at the handshake, long before the join request, so without a
    // bound one address could take every slot and keep it: each address may
    // hold only a few such connections at once, and each must join before its
    // deadline.
    class PendingConnections
    {
    public:
        using Clock = std::chrono::steady_clock;

        struct Connection
        {
            RakNet::RakNetGUID guid;
            RakNet::SystemAddress address;
        };

        PendingConnections(uint32_t perAddress, Clock::duration deadline);

        // How many connections one address may hold without joining on a
        // server of maxPlayers: a few, and never more than a quarter of the
        // slots, so that one address leaves most of a small server free.
        static uint32_t PerAddressLimit(uint32_t maxPlayers);

        // Counts a new connection. False when its address holds its limit
        // already; the connection is then not counted.
        bool Add(const RakNet::RakNetGUID& guid, const RakNet::SystemAddress& address, Clock::time_point now);
        // The connection joined or is gone; nothing for one not counted.
        void Remove(const RakNet::RakNetGUID& guid);
        // Takes out and returns the connections whose deadline has passed.
        std::vector<Connection> Expire(Clock::time_point now);

        bool Contains(const RakNet::RakNetGUID& guid) const { return m_connections.count(guid) != 0; }
        size_t Count() const { return m_connections.size(); }
        uint32_t GetPerAddress() const { return m_perAddress; }
        Clock::duration GetDeadline() const { return m_deadline; }
        void SetDeadline(Clock::duration deadline) { m_deadline = deadline; }

    private:
        struct Entry
        {
            RakNet::SystemAddress address;
            std::string host;
            Clock::time_point since;
        };
        struct GuidHash
        {
            size_t operator()(const RakNet::RakNetGUID& guid) const { return std::hash<uint64_t>()(guid.g); }
        };

        void Uncount(const std::string& host);

        uint32_t m_perAddress;
        Clock::duration m_deadline;
        std::unordered_map<RakNet::RakNetGUID, Entry, GuidHash> m_connections;
        // Connections per address without its port.
        std::unordered_map<std::string, uint32_t> m_perHost;
    };
}
