#include "net/RpcFrame.h"

#include "net/MessageIds.h"

#include <algorithm>

namespace vesk::rpcs
{
    namespace
    {
        // The library's own count underflows once an alignment has moved the
        // read position past the end.
        RakNet::BitSize_t UnreadBits(const RakNet::BitStream& in)
        {
            return in.GetReadOffset() < in.GetNumberOfBitsUsed() ? in.GetNumberOfBitsUsed() - in.GetReadOffset() : 0;
        }

        // Copies up to count bits from in, never more than it holds. The
        // library's own stream copy trusts the count, which here comes from
        // the network.
        void CopyBits(RakNet::BitStream& in, RakNet::BitStream& out, RakNet::BitSize_t count)
        {
            count = std::min(count, UnreadBits(in));
            if (count > 0)
                out.Write(&in, count);
        }
    }

    void RpcFrame::Serialize(RakNet::BitStream& out) const
    {
        if (hasTimeStamp)
        {
            out.Write(packets::TimeStampId);
            out.Write(timeStamp);
        }
        out.Write(packets::RpcFrameId);
        out.Write(callType);
        out.Write(hasNetworkId);
        if (hasNetworkId)
            out.Write(networkId);
        out.Write(isCall);
        out.AlignWriteToByteBoundary();
        out.Write(rpcId);
        out.Write(static_cast<uint32_t>(arguments.GetNumberOfBitsUsed()));
        if (arguments.GetNumberOfBitsUsed() > 0)
            out.WriteBits(arguments.GetData(), arguments.GetNumberOfBitsUsed(), false);
    }

    bool RpcFrame::Deserialize(RakNet::BitStream& in)
    {
        uint8_t id = 0;
        in.Read(id);
        hasTimeStamp = id == packets::TimeStampId;
        if (hasTimeStamp)
        {
            if (!in.Read(timeStamp))
                return false;
            id = 0;
            in.Read(id);
        }
        if (id != packets::RpcFrameId)
            return false;

        // A short frame leaves the rest at these values: a signal without a
        // network id, which the dispatcher refuses.
        callType = 0;
        hasNetworkId = false;
        networkId = RakNet::UNASSIGNED_NETWORK_ID;
        isCall = false;
        rpcId = 0;
        arguments.Reset();

        bool complete = in.Read(callType) && in.Read(hasNetworkId);
        if (complete && hasNetworkId)
        {
            networkId = 0;
            complete = in.Read(networkId);
        }
        complete = complete && in.Read(isCall);
        in.AlignReadToByteBoundary();
        uint32_t bitCount = 0;
        complete = complete && in.Read(rpcId) && in.Read(bitCount);
        if (complete)
        {
            complete = bitCount <= UnreadBits(in);
            CopyBits(in, arguments, bitCount);
        }
        return complete;
    }

    void RpcFrame::WrapArguments(const RakNet::BitStream& inner, RakNet::BitStream& outer)
    {
        const RakNet::BitSize_t bits = inner.GetNumberOfBitsUsed();
        // The count in network order as Write puts it, but stored at once:
        // Write reverses it byte by byte, and its copy of the four bytes then
        // waits for every store before them to land.
        const auto count = static_cast<uint32_t>(bits);
        const unsigned char order[4] = {static_cast<unsigned char>(count >> 24), static_cast<unsigned char>(count >> 16),
            static_cast<unsigned char>(count >> 8), static_cast<unsigned char>(count)};
        outer.WriteBits(order, 32, true);
        // The whole bytes apart from the bits past them: the library copies
        // whole bytes at once, a ragged end bit by bit with all before it.
        const RakNet::BitSize_t whole = bits & ~RakNet::BitSize_t{7};
        if (whole > 0)
            outer.WriteBits(inner.GetData(), whole, false);
        if (bits > whole)
            outer.WriteBits(inner.GetData() + whole / 8, bits - whole, false);
    }

    void RpcFrame::UnwrapArguments(RakNet::BitStream& outer, RakNet::BitStream& inner)
    {
        uint32_t bitCount = 0;
        if (outer.Read(bitCount) && bitCount <= UnreadBits(outer))
            CopyBits(outer, inner, bitCount);
    }

    void RpcErrorReport::Serialize(RakNet::BitStream& out) const
    {
        out.Write(packets::RpcErrorId);
        out.Write(static_cast<uint8_t>(code));
        out.Write(rpcId);
    }

    bool RpcErrorReport::Deserialize(RakNet::BitStream& in)
    {
        uint8_t id = 0;
        uint8_t rawCode = 0;
        rpcId = 0;
        const bool complete = in.Read(id) && id == packets::RpcErrorId && in.Read(rawCode) && in.Read(rpcId);
        code = static_cast<RpcError>(rawCode);
        return complete;
    }
}
