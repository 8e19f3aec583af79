#pragma once

#include "BitStream.h"
#include "PacketPriority.h"
#include "RakNetTypes.h"

#include <cstdint>
#include <optional>

namespace vesk::tools
{
    // What a game client sends the server: raw messages, and RPC frames built
    // on them. The network peer's client and the thin bots' own datagram
    // layer both send through it.
    class MessageSender
    {
    public:
        virtual ~MessageSender() = default;

        // An RPC to the server. Without arguments the frame carries none; with
        // them they are wrapped as the inner stream. Sent reliable ordered.
        bool SendRpc(uint32_t rpcId, std::optional<RakNet::NetworkID> networkId,
            const RakNet::BitStream* arguments = nullptr);
        // Any bytes as one message, for crafted and malformed frames.
        virtual bool SendRaw(const RakNet::BitStream& message, PacketReliability reliability = RELIABLE_ORDERED) = 0;
    };
}
