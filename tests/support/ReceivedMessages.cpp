/*
 * Builds client-side messages for tests: Received hands raw bytes to RpcClient::Decode, and
 * ReceivedRpc serializes an RPC frame into a BitStream and passes its used bytes to Received.
 */
#include "support/ReceivedMessages.h"

#include "net/RpcFrame.h"

namespace vesk::test
{
    tools::ReceivedMessage Received(const std::vector<uint8_t>& bytes)
    {
        return tools::RpcClient::Decode(bytes.data(), static_cast<unsigned int>(bytes.size()));
    }

    tools::ReceivedMessage ReceivedRpc(uint32_t rpcId, const RakNet::BitStream* arguments,
        RakNet::NetworkID networkId)
    {
        rpcs::RpcFrame frame;
        // The call type is 1 when arguments are given and 0 when the pointer is null, and only
        // then are arguments wrapped into the frame.
        frame.callType = arguments ? 1 : 0;
        frame.hasNetworkId = true;
        frame.networkId = networkId;
        frame.rpcId = rpcId;
        if (arguments)
            rpcs::RpcFrame::WrapArguments(*arguments, frame.arguments);
        RakNet::BitStream stream;
        frame.Serialize(stream);
        // Only the bytes in use are copied, so unused buffer space never reaches the decoder.
        return Received(std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetNumberOfBytesUsed()));
    }
}
