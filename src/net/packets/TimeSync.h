#pragma once

#include "net/packets/Packet.h"

namespace vesk::packets
{
    // A world's time of day and time step, for the players in the world.
    class TimeSync : public Packet
    {
    public:
        float time = 0.0f;
        float timeStep = 0.0f;

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };
}
