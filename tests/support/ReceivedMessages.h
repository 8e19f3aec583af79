#pragma once

#include "lib/RpcClient.h"

#include "BitStream.h"
#include "RakNetTypes.h"

#include <cstdint>
#include <vector>

namespace vesk::test
{
    // Bytes as the test client takes them from the network.
    tools::ReceivedMessage Received(const std::vector<uint8_t>& bytes);

    // An RPC frame as the server sends it: addressed to the network id, the
    // arguments wrapped when there are any.
    tools::ReceivedMessage ReceivedRpc(uint32_t rpcId, const RakNet::BitStream* arguments,
        RakNet::NetworkID networkId = 0);
}
