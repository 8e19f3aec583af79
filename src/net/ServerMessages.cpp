/*
 * Builds the argument streams of two server-wide RPCs and hands them to the sending object's RPC
 * calls, so the bytes depend only on the arguments.
 */
#include "net/ServerMessages.h"

#include "net/NetworkableObject.h"
#include "net/RpcIds.h"
#include "net/packets/WireFormat.h"
#include "shared/Colour.h"

#include "BitStream.h"

namespace vesk::rpcs
{
    void SendValueRpc(shared::NetworkableObject& sender, uint32_t rpcId, uint32_t value, RakNet::RakNetGUID target)
    {
        RakNet::BitStream arguments;
        arguments.Write(value);
        sender.SendRpcStream(rpcId, arguments, target);
    }

    void SendChatRpc(shared::NetworkableObject& sender, const std::string& text, const Colour& colour,
        RakNet::RakNetGUID target, bool allBut)
    {
        RakNet::BitStream arguments;
        packets::WriteText(arguments, text);
        // The colour follows the text as a single u32 in ToArgb's order.
        arguments.Write(colour.ToArgb());
        // allBut switches to the except-one call, so target becomes the single connection left out
        // instead of the addressee.
        if (allBut)
            sender.SendRpcToAllExcept(ChatMessageRpc, arguments, target);
        else
            sender.SendRpcStream(ChatMessageRpc, arguments, target);
    }
}
