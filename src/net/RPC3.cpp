/*
 * Writes outgoing RPC frames from send settings held in the plug-in and hands them to the peer. On
 * the receive side it recognises RPC messages, dispatches them to the registered handler and
 * reports failures back to the sender. The recipient, broadcast flag, source network id and time
 * stamp persist between calls, so each caller sets them before calling. HandleMessage records the
 * sender before Dispatch, so handlers can read it. Dispatch decodes the frame, resolves the target
 * object through the id manager and checks the handler entry before invoking it.
 */
#include "net/RPC3.h"

#include "net/MessageIds.h"
#include "net/MessageLog.h"
#include "core/Logging.h"

#include "NetworkIDManager.h"
#include "RakPeerInterface.h"

namespace vesk::rpcs
{
    RPC3::RPC3()
        : m_recipient(RakNet::UNASSIGNED_SYSTEM_ADDRESS), m_lastSenderAddress(RakNet::UNASSIGNED_SYSTEM_ADDRESS)
    {
    }

    void RPC3::SetRecipientAddress(const RakNet::SystemAddress& address, bool broadcast)
    {
        m_recipient = address;
        m_broadcast = broadcast;
    }

    bool RPC3::WriteCall(uint32_t rpcId, const RakNet::BitStream* outerArguments, RakNet::BitStream& out) const
    {
        // A single-recipient send needs an address; a broadcast ignores m_recipient.
        if (!m_broadcast && m_recipient == RakNet::UNASSIGNED_SYSTEM_ADDRESS)
            return false;
        return WriteFrame(rpcId, outerArguments, out);
    }

    bool RPC3::WriteFrame(uint32_t rpcId, const RakNet::BitStream* outerArguments, RakNet::BitStream& out) const
    {
        // Id 0 is refused here rather than in WriteCall because the multi-target path reaches this
        // writer directly.
        if (rpcId == 0)
            return false;

        RpcFrame frame;
        // A zero stamp means none, so no time-stamp prefix is written.
        frame.hasTimeStamp = m_timeStamp != 0;
        frame.timeStamp = m_timeStamp;
        // Type 1 marks a call with an argument stream, even an empty one; only a non-empty stream
        // has bits to copy.
        frame.callType = outerArguments != nullptr ? 1 : 0;
        frame.hasNetworkId = m_sourceNetworkId != RakNet::UNASSIGNED_NETWORK_ID;
        frame.networkId = m_sourceNetworkId;
        frame.isCall = true;
        frame.rpcId = rpcId;
        if (outerArguments != nullptr && outerArguments->GetNumberOfBitsUsed() > 0)
            frame.arguments.WriteBits(outerArguments->GetData(), outerArguments->GetNumberOfBitsUsed(), false);
        frame.Serialize(out);
        return true;
    }

    bool RPC3::Call(uint32_t rpcId, const RakNet::BitStream* outerArguments)
    {
        if (rakPeerInterface == nullptr)
            return false;
        RakNet::BitStream out;
        if (!WriteCall(rpcId, outerArguments, out))
            return false;
        // For a broadcast the peer gets the unassigned address with broadcast set, so it sends to
        // every connection; otherwise it sends only to m_recipient.
        const RakNet::AddressOrGUID target = m_broadcast ? RakNet::AddressOrGUID(RakNet::UNASSIGNED_SYSTEM_ADDRESS)
                                                         : RakNet::AddressOrGUID(m_recipient);
        return rakPeerInterface->Send(&out, m_priority, m_reliability, m_orderingChannel, target, m_broadcast) != 0;
    }

    bool RPC3::WriteFrame(RakNet::NetworkID source, uint32_t rpcId, const RakNet::BitStream& arguments,
        RakNet::BitStream& out)
    {
        RakNet::BitStream outer;
        RpcFrame::WrapArguments(arguments, outer);
        // The source id stays set for later calls on this plug-in as well.
        SetSourceNetworkID(source);
        return WriteFrame(rpcId, &outer, out);
    }

    bool RPC3::SendFrameToEach(const RakNet::BitStream& frame, const std::vector<RakNet::RakNetGUID>& targets)
    {
        if (rakPeerInterface == nullptr || targets.empty())
            return false;
        return rakPeerInterface->SendToEach(reinterpret_cast<const char*>(frame.GetData()),
            frame.GetNumberOfBitsUsed(), m_priority, m_reliability, m_orderingChannel, targets.data(),
            static_cast<unsigned int>(targets.size()));
    }

    bool RPC3::SendSharedBlocks(const std::vector<RakNet::SharedMessage*>& blocks, const RakNet::AddressOrGUID& target)
    {
        if (rakPeerInterface == nullptr || blocks.empty())
            return false;
        return rakPeerInterface->SendSharedBlocks(blocks.data(), static_cast<unsigned int>(blocks.size()), m_priority,
            m_reliability, m_orderingChannel, target);
    }

    std::optional<RpcErrorReport> RPC3::Dispatch(RakNet::BitStream& message)
    {
        RpcFrame frame;
        frame.Deserialize(message);
        // Reset to 0 for frames without a stamp, so a handler never sees the previous sender's
        // stamp.
        m_lastSenderTimeStamp = frame.hasTimeStamp ? frame.timeStamp : 0;

        InvokeArgs args;
        args.bitStream = &frame.arguments;
        args.networkIDManager = m_networkIDManager;
        args.caller = this;
        if (frame.hasNetworkId)
        {
            // The RPC id is not known yet at this point of the frame.
            if (m_networkIDManager == nullptr)
                return RpcErrorReport{RpcError::NoNetworkIdManager, 0};
            args.object = m_networkIDManager->GET_BASE_OBJECT_FROM_ID(frame.networkId);
            if (args.object == nullptr)
                return RpcErrorReport{RpcError::NoSuchObject, 0};
            // The handler runs on the object's parent when it has one.
            args.thisPtr = args.object->GetParent() != nullptr ? args.object->GetParent() : args.object;
        }

        // The frame's call bit picks the function table or the signal table.
        const RpcHandlerEntry* entry = (frame.isCall ? m_functions : m_signals).Find(frame.rpcId);
        if (entry == nullptr)
            return RpcErrorReport{RpcError::NotRegistered, frame.rpcId};
        // A member handler needs a target object and a free function must not have one; a mismatch
        // is reported with the RPC id.
        if (entry->isObjectMember && args.object == nullptr)
            return RpcErrorReport{RpcError::MemberWithoutObject, frame.rpcId};
        if (!entry->isObjectMember && args.object != nullptr)
            return RpcErrorReport{RpcError::FunctionWithObject, frame.rpcId};
        if (!entry->handler)
            return RpcErrorReport{RpcError::EmptyHandler, frame.rpcId};

        // A handler that finds the object is not of its type gets reported as NoSuchObject with
        // the RPC id.
        if (entry->handler(args) == InvokeResultCodes::WrongObject)
            return RpcErrorReport{RpcError::NoSuchObject, frame.rpcId};
        return std::nullopt;
    }

    RakNet::PluginReceiveResult RPC3::HandleMessage(const unsigned char* data, unsigned int length,
        const RakNet::SystemAddress& sender)
    {
        if (length == 0)
            return RakNet::RR_CONTINUE_PROCESSING;
        // Example: a time-stamped frame is byte 27 then a u64 stamp, so its message id sits at
        // byte 9 and the message needs at least 10 bytes.
        uint8_t id = data[0];
        if (id == packets::TimeStampId)
        {
            // A time-stamped message too short to hold an id is consumed, not passed on.
            if (length < 10)
                return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
            id = data[9];
        }
        if (id != packets::RpcFrameId)
            return RakNet::RR_CONTINUE_PROCESSING;

        m_lastSenderAddress = sender;
        // The stream wraps the peer's buffer without copying it, so it is only valid during this
        // call.
        RakNet::BitStream message(const_cast<unsigned char*>(data), length, false);
        try
        {
            if (const std::optional<RpcErrorReport> error = Dispatch(message))
                SendError(*error, sender);
        }
        catch (const std::exception& e)
        {
            // Handlers refuse bad client input by throwing; that costs the
            // sender its call, never the server its tick or the peer its state.
            const std::string from = sender.ToString(true, ':');
            if (m_messageLog == nullptr ||
                m_messageLog->Admit("Dropped message", sender.ToString(false), SeverityLevel::error,
                    MessageLog::Clock::now()))
                VLOG(error) << "Dropped message " << static_cast<int>(packets::RpcFrameId) << " from " << from << ": "
                            << e.what();
        }
        // Every RPC frame is consumed, whether dispatch succeeded, reported an error or threw, so
        // nothing after this plug-in sees it.
        return RakNet::RR_STOP_PROCESSING_AND_DEALLOCATE;
    }

    void RPC3::SendError(const RpcErrorReport& report, const RakNet::SystemAddress& sender)
    {
        if (rakPeerInterface == nullptr)
            return;
        RakNet::BitStream out;
        report.Serialize(out);
        // The report is sent reliably and in order on channel 0, to the sender alone.
        rakPeerInterface->Send(&out, HIGH_PRIORITY, RELIABLE_ORDERED, 0, sender, false);
    }

    void RPC3::OnAttach()
    {
        // Settings and sender state from a previous attachment would otherwise carry over.
        m_recipient = RakNet::UNASSIGNED_SYSTEM_ADDRESS;
        m_lastSenderAddress = RakNet::UNASSIGNED_SYSTEM_ADDRESS;
        m_sourceNetworkId = RakNet::UNASSIGNED_NETWORK_ID;
    }

    RakNet::PluginReceiveResult RPC3::OnReceive(RakNet::Packet* packet)
    {
        return HandleMessage(packet->data, packet->length, packet->systemAddress);
    }
}
