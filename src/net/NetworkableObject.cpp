#include "net/NetworkableObject.h"

#include "net/RPC3.h"

#include "RakPeerInterface.h"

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

        if (target == RakNet::UNASSIGNED_RAKNET_GUID)
            m_rpc->SetRecipientAddress(RakNet::UNASSIGNED_SYSTEM_ADDRESS, true);
        else
            m_rpc->SetRecipientAddress(peer->GetSystemAddressFromGuid(target), false);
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
        bool allSent = true;
        for (unsigned int slot = 0; slot < peer->GetMaximumNumberOfPeers(); ++slot)
        {
            const RakNet::RakNetGUID guid = peer->GetGUIDFromIndex(slot);
            if (guid == RakNet::UNASSIGNED_RAKNET_GUID || guid == excluded)
                continue;
            allSent = SendRpcStream(id, arguments, guid) && allSent;
        }
        return allSent;
    }

    bool NetworkableObject::BroadcastRpc(uint32_t id, RakNet::BitStream& arguments)
    {
        return SendRpcStream(id, arguments, RakNet::UNASSIGNED_RAKNET_GUID);
    }
}
