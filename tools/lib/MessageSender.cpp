/*
 * Builds an RPC frame from an id, an optional network id and optional arguments, serialises it,
 * and hands the bytes to the subclass's SendRaw on its default reliable ordered channel.
 */
#include "lib/MessageSender.h"

#include "net/RpcFrame.h"

namespace vesk::tools
{
    bool MessageSender::SendRpc(uint32_t rpcId, std::optional<RakNet::NetworkID> networkId,
        const RakNet::BitStream* arguments)
    {
        rpcs::RpcFrame frame;
        frame.callType = arguments != nullptr ? 1 : 0;
        frame.hasNetworkId = networkId.has_value();
        // Without a network id the field still gets UNASSIGNED_NETWORK_ID, with hasNetworkId
        // clear.
        frame.networkId = networkId.value_or(RakNet::UNASSIGNED_NETWORK_ID);
        frame.rpcId = rpcId;
        if (arguments != nullptr)
            rpcs::RpcFrame::WrapArguments(*arguments, frame.arguments);
        RakNet::BitStream message;
        frame.Serialize(message);
        return SendRaw(message);
    }
}
