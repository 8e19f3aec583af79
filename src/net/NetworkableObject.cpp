/*
 * Sends this object's RPCs through the shared RPC3 plug-in. A single send first sets the plug-in's
 * recipient and source network id to this object's, then calls it. These settings live in the
 * plug-in and every send overwrites them before use. The all-but-one send instead writes one frame
 * and passes the peer a list of targets. Calls with arguments are wrapped first, as the inner bit
 * count followed by the bits, so the receiver can unwrap them.
 */
#include "net/NetworkableObject.h"

#include "net/RPC3.h"

#include "RakPeerInterface.h"

#include <vector>

namespace vesk::shared
{
    NetworkableObject::~NetworkableObject()
    {
        // The base leaves the id manager; the plug-in reference goes with the
        // member.
    }

    bool NetworkableObject::Send(uint32_t id, const RakNet::BitStream* arguments, RakNet::RakNetGUID target)
    {
        if (!m_rpc)
            return false;
        RakNet::RakPeerInterface* peer = m_rpc->GetRakPeerInterface();
        if (peer == nullptr)
            return false;

        // An unassigned GUID means broadcast with the unassigned address; any other GUID is turned
        // into its connection's address and only that system is sent to.
        if (target == RakNet::UNASSIGNED_RAKNET_GUID)
            m_rpc->SetRecipientAddress(RakNet::UNASSIGNED_SYSTEM_ADDRESS, true);
        else
            m_rpc->SetRecipientAddress(peer->GetSystemAddressFromGuid(target), false);
        // The source id is written into the frame, so the receiver dispatches the call to the
        // object with this id.
        m_rpc->SetSourceNetworkID(GetNetworkID());
        return m_rpc->Call(id, arguments);
    }

    bool NetworkableObject::SendRpc(uint32_t id, RakNet::RakNetGUID target)
    {
        return Send(id, nullptr, target);
    }

    bool NetworkableObject::SendRpcStream(uint32_t id, RakNet::BitStream& arguments, RakNet::RakNetGUID target)
    {
        RakNet::BitStream outer;
        rpcs::RpcFrame::WrapArguments(arguments, outer);
        return Send(id, &outer, target);
    }

    bool NetworkableObject::SendRpcToAllExcept(uint32_t id, RakNet::BitStream& arguments, RakNet::RakNetGUID excluded)
    {
        if (!m_rpc || m_rpc->GetRakPeerInterface() == nullptr)
            return false;
        RakNet::RakPeerInterface* peer = m_rpc->GetRakPeerInterface();
        // Written once and handed over in one piece: at thousands of
        // connections a message framed and handed over anew for each was most
        // of a join's cost.
        RakNet::BitStream frame;
        // Sets the plug-in's source id to this object's as a side effect, as every other send does
        // too.
        if (!m_rpc->WriteFrame(GetNetworkID(), id, arguments, frame))
            return false;
        std::vector<RakNet::RakNetGUID> targets;
        targets.reserve(peer->GetMaximumNumberOfPeers());
        for (unsigned int slot = 0; slot < peer->GetMaximumNumberOfPeers(); ++slot)
        {
            // Slots run up to the peer's maximum; an empty slot yields the unassigned GUID and is
            // skipped like the excluded one.
            RakNet::RakNetGUID guid = peer->GetGUIDFromIndex(slot);
            if (guid == RakNet::UNASSIGNED_RAKNET_GUID || guid == excluded)
                continue;
            // Found at once by the network thread.
            guid.systemIndex = static_cast<RakNet::SystemIndex>(slot);
            targets.push_back(guid);
        }
        // With no targets left this returns true without calling the plug-in, whose
        // SendFrameToEach returns false on an empty list.
        return targets.empty() || m_rpc->SendFrameToEach(frame, targets);
    }

    bool NetworkableObject::BroadcastRpc(uint32_t id, RakNet::BitStream& arguments)
    {
        return SendRpcStream(id, arguments, RakNet::UNASSIGNED_RAKNET_GUID);
    }
}
