#pragma once

#include "BitStream.h"
#include "RakNetTime.h"
#include "RakNetTypes.h"

#include <cstdint>

namespace vesk::rpcs
{
    // One remote procedure call on the wire (message 74). The server, the test
    // clients and the fuzz target all read and write calls through this type.
    struct RpcFrame
    {
        bool hasTimeStamp = false;
        RakNet::Time timeStamp = 0;
        // 1 when the call carries an argument stream; read and not acted on.
        uint8_t callType = 0;
        bool hasNetworkId = false;
        RakNet::NetworkID networkId = RakNet::UNASSIGNED_NETWORK_ID;
        // false marks a signal, which the server never sends and never handles.
        bool isCall = true;
        uint32_t rpcId = 0;
        // The outer argument bits: empty, or a u32 inner bit count and the
        // inner bits (see WrapArguments).
        RakNet::BitStream arguments;

        // [27 u64 time stamp]? byte 74, byte call type, bit has-id, [u64 id]?,
        // bit call, pad to byte, u32 RPC id, u32 bit count, the argument bits.
        void Serialize(RakNet::BitStream& out) const;

        // Reads a whole message. Fields past the end of the message read as 0 or
        // false; an argument count larger than the bits left takes what is
        // left. Returns false when the message is not a complete frame.
        bool Deserialize(RakNet::BitStream& in);

        // The outer argument stream of a call with arguments: the inner stream's
        // bit count as u32, then all its bits. The inner read position is kept.
        static void WrapArguments(const RakNet::BitStream& inner, RakNet::BitStream& outer);

        // The reverse: reads the count and that many bits into inner. When
        // fewer bits remain than the count says, inner stays empty.
        static void UnwrapArguments(RakNet::BitStream& outer, RakNet::BitStream& inner);
    };

    // Error codes of the RPC error report (message 73). 2 is never sent.
    enum class RpcError : uint8_t
    {
        NoNetworkIdManager = 0,
        NoSuchObject = 1,
        NotRegistered = 3,
        EmptyHandler = 4,
        MemberWithoutObject = 5,
        FunctionWithObject = 6,
    };

    // byte 73, byte error code, u32 RPC id (0 when it had not been read yet).
    struct RpcErrorReport
    {
        RpcError code = RpcError::NotRegistered;
        uint32_t rpcId = 0;

        void Serialize(RakNet::BitStream& out) const;
        bool Deserialize(RakNet::BitStream& in);
    };
}
