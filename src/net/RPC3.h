#pragma once

#include "net/RpcFrame.h"
#include "net/RpcTable.h"

#include "PluginInterface2.h"
#include "RakNetTypes.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace RakNet
{
    class NetworkIDManager;
    struct SharedMessage;
}

namespace vesk
{
    class MessageLog;
}

namespace vesk::rpcs
{
    // The RPC plug-in on the network peer: frames outgoing calls under their
    // 32-bit ids, dispatches incoming calls to the handler table and answers
    // bad calls with an error report. Everything runs on the main thread: the
    // peer calls OnReceive from inside Receive, which only NetGame's receive
    // loop calls.
    class RPC3 : public RakNet::PluginInterface2
    {
    public:
        RPC3();

        void SetNetworkIDManager(RakNet::NetworkIDManager* manager) { m_networkIDManager = manager; }
        RakNet::NetworkIDManager* GetNetworkIDManager() const { return m_networkIDManager; }

        RpcTable& GetRpcTable() { return m_functions; }
        // Where calls dropped for their input are logged at most once per
        // sender and interval; without one, each is logged.
        void SetMessageLog(MessageLog* log) { m_messageLog = log; }

        // Send settings, read by the frame writer. The server never sets a time
        // stamp; 0 means none.
        void SetTimeStamp(RakNet::Time timeStamp) { m_timeStamp = timeStamp; }
        void SetRecipientAddress(const RakNet::SystemAddress& address, bool broadcast);
        void SetSourceNetworkID(RakNet::NetworkID id) { m_sourceNetworkId = id; }

        // Writes the frame of a call under the current settings; outerArguments
        // is null for a call without arguments. Returns false and writes
        // nothing for RPC id 0 and for a single recipient that is unassigned.
        bool WriteCall(uint32_t rpcId, const RakNet::BitStream* outerArguments, RakNet::BitStream& out) const;
        // The whole message of a call from the source id with these (inner)
        // arguments, whoever receives it; false for RPC id 0. Sets the source
        // id for later calls too.
        bool WriteFrame(RakNet::NetworkID source, uint32_t rpcId, const RakNet::BitStream& arguments,
            RakNet::BitStream& out);

        // WriteCall, then hands the frame to the peer. False when refused or
        // when the plug-in is not attached.
        bool Call(uint32_t rpcId, const RakNet::BitStream* outerArguments);

        // Hands a written frame to the peer for each of the systems, in one
        // piece; each receives it as from Call.
        bool SendFrameToEach(const RakNet::BitStream& frame, const std::vector<RakNet::RakNetGUID>& targets);
        // Hands blocks of written frames (RakNet::SharedMessage::MakeBlock) to
        // the peer for one system, in order; the system receives them as that
        // many calls of SendFrame. The peer holds the blocks by reference, so
        // many systems may be given the same ones.
        bool SendSharedBlocks(const std::vector<RakNet::SharedMessage*>& blocks, const RakNet::AddressOrGUID& target);

        // The sender of the RPC being dispatched: valid while a handler runs.
        const RakNet::SystemAddress& GetLastSenderAddress() const { return m_lastSenderAddress; }
        RakNet::Time GetLastSenderTimeStamp() const { return m_lastSenderTimeStamp; }

        // Reads one RPC message and runs its handler. Returns the error report
        // to send back, if any. The sender state must be set before.
        std::optional<RpcErrorReport> Dispatch(RakNet::BitStream& message);

        // As the peer does for each incoming message: consumes RPC messages,
        // passes everything else on.
        RakNet::PluginReceiveResult HandleMessage(const unsigned char* data, unsigned int length,
            const RakNet::SystemAddress& sender);

        void OnAttach() override;
        RakNet::PluginReceiveResult OnReceive(RakNet::Packet* packet) override;

    private:
        bool WriteFrame(uint32_t rpcId, const RakNet::BitStream* outerArguments, RakNet::BitStream& out) const;
        // Error reports go to the offending sender alone.
        void SendError(const RpcErrorReport& report, const RakNet::SystemAddress& sender);

        PacketPriority m_priority = HIGH_PRIORITY;
        PacketReliability m_reliability = RELIABLE_ORDERED;
        char m_orderingChannel = 0;
        RakNet::Time m_timeStamp = 0;
        RakNet::SystemAddress m_recipient;
        bool m_broadcast = false;
        RakNet::NetworkID m_sourceNetworkId = RakNet::UNASSIGNED_NETWORK_ID;

        RakNet::Time m_lastSenderTimeStamp = 0;
        RakNet::SystemAddress m_lastSenderAddress;

        RakNet::NetworkIDManager* m_networkIDManager = nullptr;
        RpcTable m_functions;
        // Signals are part of the frame but the server registers none.
        RpcTable m_signals;
        MessageLog* m_messageLog = nullptr;
    };
}
