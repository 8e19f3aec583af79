#pragma once

#include "lib/MessageSender.h"

#include "BitStream.h"
#include "PacketPriority.h"
#include "RakNetTypes.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace RakNet
{
    class RakPeerInterface;
}

namespace vesk::tools
{
    // One message the client received, decoded where it is one of ours.
    struct ReceivedMessage
    {
        // The message id, after a time stamp prefix if there is one.
        uint8_t id = 0;
        std::vector<uint8_t> data;
        RakNet::SystemAddress sender;

        // RPC frames (id 74).
        uint32_t rpcId = 0;
        bool hasArguments = false;
        bool hasNetworkId = false;
        RakNet::NetworkID networkId = RakNet::UNASSIGNED_NETWORK_ID;
        // The inner argument stream; empty for a call without arguments.
        std::vector<uint8_t> arguments;
        uint32_t argumentBits = 0;

        // RPC error reports (id 73).
        uint8_t errorCode = 0;

        bool IsRpc(uint32_t id) const;
        // The inner argument stream, ready to read.
        std::unique_ptr<RakNet::BitStream> Arguments() const;
    };

    // The packet an RPC frame carries, read by the packet's own reader; empty
    // for another message and for one that does not read whole.
    template <class Packet>
    std::optional<Packet> ReadRpcPacket(const ReceivedMessage& message)
    {
        if (!message.IsRpc(Packet::Rpc))
            return std::nullopt;
        auto arguments = message.Arguments();
        Packet packet;
        if (!packet.Deserialize(*arguments))
            return std::nullopt;
        return packet;
    }

    // A game client over the network peer that speaks the server's frames:
    // RPCs by id with or without a network id, raw messages, and decoding of
    // what comes back. Used by the tests and by vesk-client.
    class RpcClient : public MessageSender
    {
    public:
        using Clock = std::chrono::steady_clock;

        // The client's socket is bound to the loopback address given (any of
        // 127.0.0.0/8), so that clients can come from addresses of their own.
        // A port of 0 is an ephemeral one.
        explicit RpcClient(const std::string& localAddress = "127.0.0.1", uint16_t localPort = 0);
        ~RpcClient();

        RpcClient(const RpcClient&) = delete;
        RpcClient& operator=(const RpcClient&) = delete;

        // Connects and waits for the answer. Returns the id of the answer
        // message: 16 accepted, 24 wrong password, 21 refused by a notice,
        // 0 when none came in time.
        uint8_t Connect(const std::string& host, uint16_t port, const std::string& password = "",
            std::chrono::milliseconds timeout = std::chrono::seconds(5));
        // Starts connecting without waiting: the answer comes through Receive,
        // which marks the client connected when it is the acceptance. False
        // when the attempt could not even start.
        bool BeginConnect(const std::string& host, uint16_t port, const std::string& password = "",
            std::chrono::milliseconds timeout = std::chrono::seconds(5));
        bool IsConnected() const;
        // Closes the connection with a disconnection notice.
        void Disconnect();

        bool SendRaw(const RakNet::BitStream& message, PacketReliability reliability = RELIABLE_ORDERED) override;
        bool SendRaw(const std::vector<uint8_t>& message);

        // The next message, waiting at most until the timeout.
        std::optional<ReceivedMessage> Receive(std::chrono::milliseconds timeout);
        // Skips messages until one matches, waiting at most until the timeout.
        std::optional<ReceivedMessage> WaitFor(const std::function<bool(const ReceivedMessage&)>& match,
            std::chrono::milliseconds timeout);
        std::optional<ReceivedMessage> WaitForRpc(uint32_t rpcId, std::chrono::milliseconds timeout);

        RakNet::RakNetGUID GetServerGuid() const { return m_server; }
        RakNet::SystemAddress GetServerAddress() const { return m_serverAddress; }
        // The local address and port the server sees.
        RakNet::SystemAddress GetBoundAddress() const;
        RakNet::RakPeerInterface* GetPeer() const { return m_peer; }
        // Whether the server has acknowledged everything sent to it so far:
        // its peer then holds every message.
        bool SendsAcknowledged() const;

        static ReceivedMessage Decode(const unsigned char* data, unsigned int length);

    private:
        RakNet::RakPeerInterface* m_peer = nullptr;
        RakNet::RakNetGUID m_server;
        RakNet::SystemAddress m_serverAddress;
        bool m_connected = false;
    };
}
