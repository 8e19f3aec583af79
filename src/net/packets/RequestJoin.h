#pragma once

#include "net/packets/Packet.h"
#include "shared/SteamID.h"
#include "shared/Vector.h"

#include <array>
#include <cstdint>
#include <string>

namespace vesk::packets
{
    // A client's request to join, the argument of the join request RPC. Fields
    // that a short message does not reach keep these defaults.
    class RequestJoin : public Packet
    {
    public:
        static constexpr std::size_t MaxNameLength = 20;
        static constexpr std::size_t TicketCapacity = 1024;

        std::int32_t version = -1;
        SteamID steamId;
        std::string name;
        // Only the first ticketLength bytes are the ticket. A longer ticket
        // than the buffer holds is not kept: the length stays 0 and
        // ticketTooLong is set, so the ticket fails validation.
        std::array<std::uint8_t, TicketCapacity> ticket{};
        std::uint32_t ticketLength = 0;
        bool ticketTooLong = false;
        Vector3 position = Vector3::Zero();

        bool Serialize(RakNet::BitStream& stream) const override;
        // Returns whether every field was in the message.
        bool Deserialize(RakNet::BitStream& stream) override;
    };
}
