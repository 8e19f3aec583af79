#pragma once

#include "BitStream.h"
#include "NetworkIDObject.h"
#include "RakNetTypes.h"

#include <cstdint>
#include <memory>

namespace vesk::rpcs
{
    class RPC3;
}

namespace vesk::shared
{
    // Base of NetGame and of every networked entity: a network id from
    // NetGame's id manager and the four ways every outgoing RPC is sent. The
    // object's handler part is its parent, so calls addressed to its id reach
    // that part.
    class NetworkableObject : public RakNet::NetworkIDObject
    {
    public:
        NetworkableObject() = default;
        ~NetworkableObject() override;

        NetworkableObject(const NetworkableObject&) = delete;
        NetworkableObject& operator=(const NetworkableObject&) = delete;

        void SetRpc(std::shared_ptr<rpcs::RPC3> rpc) { m_rpc = std::move(rpc); }
        const std::shared_ptr<rpcs::RPC3>& GetRpc() const { return m_rpc; }

        // A call without arguments. UNASSIGNED_RAKNET_GUID broadcasts.
        virtual bool SendRpc(uint32_t id, RakNet::RakNetGUID target);
        // A call with the given argument stream; its read position is kept.
        virtual bool SendRpcStream(uint32_t id, RakNet::BitStream& arguments, RakNet::RakNetGUID target);
        // One SendRpcStream to each connection but the excluded one.
        virtual bool SendRpcToAllExcept(uint32_t id, RakNet::BitStream& arguments, RakNet::RakNetGUID excluded);
        // One broadcast to every connection.
        virtual bool BroadcastRpc(uint32_t id, RakNet::BitStream& arguments);

    private:
        bool Send(uint32_t id, const RakNet::BitStream* arguments, RakNet::RakNetGUID target);

        std::shared_ptr<rpcs::RPC3> m_rpc;
    };
}
