#pragma once

namespace RakNet
{
    class BitStream;
}

namespace vesk::packets
{
    // Base of every network packet and of the player sync components. A packet
    // that only travels one way still implements both directions, so tests and
    // tools can speak the other side.
    class Packet
    {
    public:
        virtual ~Packet() = default;

        virtual bool Serialize(RakNet::BitStream& stream) const { return false; }
        virtual bool Deserialize(RakNet::BitStream& stream) { return true; }
    };
}
