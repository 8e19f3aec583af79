#pragma once

#include "lib/MessageText.h"

#include "RakNetTypes.h"

#include <optional>
#include <set>
#include <vector>

namespace vesk::tools
{
    // The entities on the client in the order they first spawned, for the
    // entries that name the next one: each is taken once, whether it spawned
    // before the entry was asked for or after, and one the server took off
    // the client again is not offered.
    class SpawnList
    {
    public:
        // Notes the message when it spawns or despawns an entity.
        void Take(const ReceivedMessage& message);

        // The network id of the first entity of the kind not taken yet, now
        // marked taken; empty when there is none.
        std::optional<RakNet::NetworkID> TakeNext(Spawn::Kind kind);
        // Marks an entity named by its network id taken.
        void MarkTaken(RakNet::NetworkID networkId);

    private:
        std::vector<Spawn> m_spawns;
        std::set<RakNet::NetworkID> m_taken;
    };
}
