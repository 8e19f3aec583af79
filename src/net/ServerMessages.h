#pragma once

#include "RakNetTypes.h"

#include <cstdint>
#include <string>

namespace vesk
{
    struct Colour;

    namespace shared
    {
        class NetworkableObject;
    }
}

// The whole-server messages that players send through the network game's own
// object as well as NetGame itself: the bytes must not depend on who asks.
namespace vesk::rpcs
{
    // [u32 value], to the GUID (UNASSIGNED_RAKNET_GUID: everyone).
    void SendValueRpc(shared::NetworkableObject& sender, uint32_t rpcId, uint32_t value, RakNet::RakNetGUID target);

    // [text][u32 colour as 0xAARRGGBB]. With allBut clear the line goes to the
    // GUID (UNASSIGNED_RAKNET_GUID: everyone); with it set to every
    // connection but the GUID.
    void SendChatRpc(shared::NetworkableObject& sender, const std::string& text, const Colour& colour,
        RakNet::RakNetGUID target, bool allBut);
}
