#include "net/PendingConnections.h"

#include <algorithm>

namespace vesk
{
    namespace
    {
        // Players behind one address (a LAN party, a café) join one after
        // another, each within a second or so of connecting: a handful in
        // flight at once is plenty for them.
        constexpr uint32_t MostPerAddress = 8;
    }

    PendingConnections::PendingConnections(uint32_t perAddress, Clock::duration deadline)
        : m_perAddress(perAddress), m_deadline(deadline)
    {
    }

    uint32_t PendingConnections::PerAddressLimit(uint32_t maxPlayers)
    {
        return std::clamp<uint32_t>(maxPlayers / 4, 1, MostPerAddress);
    }

    bool PendingConnections::Add(const RakNet::RakNetGUID& guid, const RakNet::SystemAddress& address,
        Clock::time_point now)
    {
        // A GUID the peer let in again belongs to a new connection: the old
        // entry is stale.
        Remove(guid);
        std::string host = address.ToString(false);
        uint32_t& count = m_perHost[host];
        if (count >= m_perAddress)
        {
            if (count == 0)
                m_perHost.erase(host);
            return false;
        }
        ++count;
        m_connections.emplace(guid, Entry{address, std::move(host), now});
        return true;
    }

    void PendingConnections::Remove(const RakNet::RakNetGUID& guid)
    {
        const auto found = m_connections.find(guid);
        if (found == m_connections.end())
            return;
        Uncount(found->second.host);
        m_connections.erase(found);
    }

    std::vector<PendingConnections::Connection> PendingConnections::Expire(Clock::time_point now)
    {
        std::vector<Connection> expired;
        for (auto it = m_connections.begin(); it != m_connections.end();)
        {
            if (now - it->second.since < m_deadline)
            {
                ++it;
                continue;
            }
            expired.push_back(Connection{it->first, it->second.address});
            Uncount(it->second.host);
            it = m_connections.erase(it);
        }
        return expired;
    }

    void PendingConnections::Uncount(const std::string& host)
    {
        const auto found = m_perHost.find(host);
        if (found != m_perHost.end() && --found->second == 0)
            m_perHost.erase(found);
    }
}
