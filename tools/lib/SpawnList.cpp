/*
 * Keeps the spawn list up to date from the message stream. Take adds an entity the first time its
 * network id spawns and removes every entry matching a despawn's kind and id. TakeNext and
 * MarkTaken share one taken set, so an entity handed out or claimed by id is never offered again,
 * even if it later despawns and spawns anew under the same network id.
 */
#include "lib/SpawnList.h"

#include <algorithm>

namespace vesk::tools
{
    void SpawnList::Take(const ReceivedMessage& message)
    {
        if (std::optional<Spawn> spawn = ReadSpawn(message))
        {
            // A second spawn of a listed entity changes nothing.
            const bool known = std::any_of(m_spawns.begin(), m_spawns.end(),
                [&](const Spawn& s) { return s.networkId == spawn->networkId; });
            if (!known)
                m_spawns.push_back(*spawn);
        }
        else if (std::optional<Spawn> gone = ReadDespawn(message))
        {
            m_spawns.erase(std::remove_if(m_spawns.begin(), m_spawns.end(),
                               [&](const Spawn& s) { return s.kind == gone->kind && s.id == gone->id; }),
                m_spawns.end());
        }
    }

    std::optional<RakNet::NetworkID> SpawnList::TakeNext(Spawn::Kind kind)
    {
        for (const Spawn& spawn : m_spawns)
        {
            // The second member of insert's result is false for an id already in the set, so this
            // one test both skips taken entities and marks the chosen one.
            if (spawn.kind == kind && m_taken.insert(spawn.networkId).second)
                return spawn.networkId;
        }
        return std::nullopt;
    }

    void SpawnList::MarkTaken(RakNet::NetworkID networkId)
    {
        m_taken.insert(networkId);
    }
}
