/*
 * Wraps a network peer as a game client with a single connection: it starts the peer, connects to
 * a server, sends raw messages to it and turns what arrives into ReceivedMessage values, decoding
 * RPC frames and RPC error reports. Receive is the only method that polls the peer, and it keeps
 * the connection state. The acceptance sets the server address and guid that sends and statistics
 * use, and a disconnection or lost connection clears the connected flag. Connect and WaitFor build
 * on Receive and drop the messages they skip.
 */
#include "RpcClient.h"

#include "net/MessageIds.h"
#include "net/RpcFrame.h"

#include "MessageIdentifiers.h"
#include "RakNetStatistics.h"
#include "RakPeerInterface.h"
#include "RakSleep.h"

#include <stdexcept>

namespace vesk::tools
{
    bool ReceivedMessage::IsRpc(uint32_t wanted) const
    {
        return id == packets::RpcFrameId && rpcId == wanted;
    }

    std::unique_ptr<RakNet::BitStream> ReceivedMessage::Arguments() const
    {
        auto stream = std::make_unique<RakNet::BitStream>();
        // With no argument bits the stream stays empty; otherwise exactly argumentBits bits are
        // copied, so reading stops at the last argument bit rather than at the end of its byte.
        if (argumentBits > 0)
            stream->WriteBits(arguments.data(), argumentBits, false);
        return stream;
    }

    RpcClient::RpcClient(const std::string& localAddress, uint16_t localPort) : m_server(RakNet::UNASSIGNED_RAKNET_GUID), m_serverAddress(RakNet::UNASSIGNED_SYSTEM_ADDRESS)
    {
        m_peer = RakNet::RakPeerInterface::GetInstance();
        RakNet::SocketDescriptor descriptor(localPort, localAddress.c_str());
        // At most one connection, on the single socket given.
        const RakNet::StartupResult result = m_peer->Startup(1, &descriptor, 1);
        if (result != RakNet::RAKNET_STARTED)
        {
            // The destructor does not run once the constructor throws, so the peer is released
            // here.
            RakNet::RakPeerInterface::DestroyInstance(m_peer);
            throw std::runtime_error("Client peer failed to start: " + std::to_string(result));
        }
    }

    RpcClient::~RpcClient()
    {
        // The peer waits up to 100 ms so that a pending disconnection notice can still go out.
        m_peer->Shutdown(100);
        RakNet::RakPeerInterface::DestroyInstance(m_peer);
    }

    bool RpcClient::BeginConnect(const std::string& host, uint16_t port, const std::string& password,
        std::chrono::milliseconds timeout)
    {
        // The peer makes up to 12 connection attempts 250 ms apart, and is handed the timeout as
        // well.
        const RakNet::ConnectionAttemptResult attempt = m_peer->Connect(host.c_str(), port, password.data(),
            static_cast<int>(password.size()), nullptr, 0, 12, 250, static_cast<RakNet::TimeMS>(timeout.count()));
        return attempt == RakNet::CONNECTION_ATTEMPT_STARTED;
    }

    uint8_t RpcClient::Connect(const std::string& host, uint16_t port, const std::string& password,
        std::chrono::milliseconds timeout)
    {
        if (!BeginConnect(host, port, password, timeout))
            return 0;
        const std::optional<ReceivedMessage> answer = WaitFor(
            [](const ReceivedMessage& message) {
                switch (message.id)
                {
                case ID_CONNECTION_REQUEST_ACCEPTED:
                case ID_CONNECTION_ATTEMPT_FAILED:
                case ID_ALREADY_CONNECTED:
                case ID_NO_FREE_INCOMING_CONNECTIONS:
                case ID_CONNECTION_BANNED:
                case ID_INVALID_PASSWORD:
                case ID_INCOMPATIBLE_PROTOCOL_VERSION:
                case ID_IP_RECENTLY_CONNECTED:
                // A server that finds no place left once the handshake has
                // gone past its first step says so with a notice.
                case ID_DISCONNECTION_NOTIFICATION:
                    return true;
                default:
                    return false;
                }
            },
            timeout);
        // 0 both when the attempt could not start and when no listed answer came before the
        // timeout; messages outside the list are skipped and lost.
        return answer ? answer->id : 0;
    }

    bool RpcClient::IsConnected() const
    {
        // The flag alone stays set when the peer drops the connection without Receive seeing a
        // message about it, so the peer's own state is asked as well.
        return m_connected && m_peer->GetConnectionState(m_serverAddress) == RakNet::IS_CONNECTED;
    }

    void RpcClient::Disconnect()
    {
        // Without an accepted connection there is no server address to close.
        if (!m_connected)
            return;
        m_peer->CloseConnection(m_serverAddress, true);
        m_connected = false;
    }

    bool RpcClient::SendsAcknowledged() const
    {
        RakNet::RakNetStatistics statistics;
        // False when the peer keeps no statistics for the server address.
        if (!m_peer->GetStatistics(m_serverAddress, &statistics))
            return false;
        unsigned int queued = statistics.messagesInResendBuffer;
        // Messages still waiting at every priority and messages sent but not yet acknowledged all
        // count; the sum must be 0.
        for (unsigned int waiting : statistics.messageInSendBuffer)
            queued += waiting;
        return queued == 0;
    }

    bool RpcClient::SendRaw(const RakNet::BitStream& message, PacketReliability reliability)
    {
        // Sent on channel 0 to the server address alone; a zero return from the peer counts as
        // failure.
        return m_peer->Send(&message, HIGH_PRIORITY, reliability, 0, m_serverAddress, false) != 0;
    }

    bool RpcClient::SendRaw(const std::vector<uint8_t>& message)
    {
        // The byte form is always sent reliable ordered.
        return m_peer->Send(reinterpret_cast<const char*>(message.data()), static_cast<int>(message.size()),
                   HIGH_PRIORITY, RELIABLE_ORDERED, 0, m_serverAddress, false) != 0;
    }

    ReceivedMessage RpcClient::Decode(const unsigned char* data, unsigned int length)
    {
        ReceivedMessage message;
        message.data.assign(data, data + length);
        // An empty message keeps id 0, and nothing more is decoded.
        if (length == 0)
            return message;
        message.id = data[0];
        // In a time-stamped message the real id follows the stamp id and 8 bytes of time, at byte
        // 9, so at least 10 bytes are needed.
        if (message.id == packets::TimeStampId && length > 9)
            message.id = data[9];

        RakNet::BitStream stream(const_cast<unsigned char*>(data), length, false);
        if (message.id == packets::RpcFrameId)
        {
            rpcs::RpcFrame frame;
            frame.Deserialize(stream);
            message.rpcId = frame.rpcId;
            // A call type of 0 marks a call without arguments.
            message.hasArguments = frame.callType != 0;
            message.hasNetworkId = frame.hasNetworkId;
            message.networkId = frame.networkId;
            RakNet::BitStream inner;
            // The frame carries its arguments wrapped; the unwrapped stream gives the exact bit
            // count, and the bytes hold those bits rounded up, so 13 bits take 2 bytes.
            rpcs::RpcFrame::UnwrapArguments(frame.arguments, inner);
            message.argumentBits = inner.GetNumberOfBitsUsed();
            message.arguments.assign(inner.GetData(), inner.GetData() + inner.GetNumberOfBytesUsed());
        }
        else if (message.id == packets::RpcErrorId)
        {
            rpcs::RpcErrorReport report;
            report.Deserialize(stream);
            message.errorCode = static_cast<uint8_t>(report.code);
            message.rpcId = report.rpcId;
        }
        return message;
    }

    std::optional<ReceivedMessage> RpcClient::Receive(std::chrono::milliseconds timeout)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;)
        {
            if (RakNet::Packet* packet = m_peer->Receive())
            {
                // Decode copies the bytes, so the packet can go back to the peer right after.
                ReceivedMessage message = Decode(packet->data, packet->length);
                message.sender = packet->systemAddress;
                // Only the acceptance sets the server address and guid that later sends,
                // statistics and closing use.
                if (message.id == ID_CONNECTION_REQUEST_ACCEPTED)
                {
                    m_connected = true;
                    m_serverAddress = packet->systemAddress;
                    m_server = packet->guid;
                }
                m_peer->DeallocatePacket(packet);
                if (message.id == ID_DISCONNECTION_NOTIFICATION || message.id == ID_CONNECTION_LOST)
                    m_connected = false;
                return message;
            }
            if (Clock::now() >= deadline)
                return std::nullopt;
            // Polls about once a millisecond; a timeout of 0 still checks the peer once.
            RakSleep(1);
        }
    }

    std::optional<ReceivedMessage> RpcClient::WaitFor(const std::function<bool(const ReceivedMessage&)>& match,
        std::chrono::milliseconds timeout)
    {
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;)
        {
            // The time left is worked out again on each pass, so skipped messages use up the one
            // timeout: with 500 ms and a skipped message at 200 ms, the next wait is about 300 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            std::optional<ReceivedMessage> message = Receive(std::max(left, std::chrono::milliseconds(0)));
            if (!message)
                return std::nullopt;
            if (match(*message))
                return message;
        }
    }

    std::optional<ReceivedMessage> RpcClient::WaitForRpc(uint32_t rpcId, std::chrono::milliseconds timeout)
    {
        return WaitFor([rpcId](const ReceivedMessage& message) { return message.IsRpc(rpcId); }, timeout);
    }

    RakNet::SystemAddress RpcClient::GetBoundAddress() const
    {
        return m_peer->GetMyBoundAddress();
    }
}
