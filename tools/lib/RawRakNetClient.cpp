#include "lib/RawRakNetClient.h"

#include "MessageIdentifiers.h"
#include "RakNetVersion.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>
#include <string>

namespace vesk::tools
{
    namespace
    {
        const char* const kLoopback = "127.0.0.1";
        // The MTU we offer: the first request is padded so that, with the 28 bytes
        // of IP and UDP headers, it is this long.
        constexpr uint16_t kMtu = 1492;
        constexpr size_t kUdpHeaderSize = 28;
        constexpr size_t kInternalAddressCount = 10;

        uint64_t RandomGuid()
        {
            std::random_device device;
            return (static_cast<uint64_t>(device()) << 32) | device();
        }

        uint64_t NowMs()
        {
            using namespace std::chrono;
            return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
        }
    }

    RawRakNetClient::RawRakNetClient(uint16_t serverPort) : serverPort_(serverPort), guid_(RandomGuid())
    {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (socket_ < 0)
            throw std::runtime_error("socket failed");
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        {
            ::close(socket_);
            throw std::runtime_error("bind failed");
        }
        socklen_t length = sizeof local;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length);
        localPort_ = ntohs(local.sin_port);

        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons(serverPort);
    }

    RawRakNetClient::~RawRakNetClient()
    {
        if (socket_ >= 0)
            ::close(socket_);
    }

    void RawRakNetClient::SendRaw(const Bytes& datagram)
    {
        ::sendto(socket_, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    }

    bool RawRakNetClient::ReceiveRaw(Bytes& out, Clock::time_point deadline)
    {
        uint8_t buffer[2048];
        for (;;)
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd entry{socket_, POLLIN, 0};
            int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return false;
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t got = ::recvfrom(socket_, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got <= 0 || from.sin_port != server_.sin_port)
                continue;
            out.assign(buffer, buffer + got);
            return true;
        }
    }

    bool RawRakNetClient::OfflineExchange(const Bytes& request, uint8_t replyId, Bytes& reply,
                                          Clock::time_point deadline)
    {
        while (Clock::now() < deadline)
        {
            SendRaw(request);
            auto retry = std::min(deadline, Clock::now() + std::chrono::milliseconds(200));
            while (ReceiveRaw(reply, retry))
            {
                if (reply.size() >= 1 + sizeof kOfflineMagic && reply[0] == replyId)
                    return true;
            }
        }
        return false;
    }

    std::vector<Bytes> RawRakNetClient::Receive(Clock::time_point deadline)
    {
        std::vector<Bytes> messages;
        Bytes datagram;
        bool first = true;
        while (ReceiveRaw(datagram, first ? deadline : Clock::now()))
        {
            first = false;
            ReceivedDatagram decoded = DecodeDatagram(datagram.data(), datagram.size());
            if (!decoded.isData)
                continue;
            // Unacknowledged datagrams would be resent and finally drop the connection.
            SendRaw(EncodeAck({decoded.number}));
            for (Bytes& message : decoded.messages)
                messages.push_back(std::move(message));
        }
        return messages;
    }

    void RawRakNetClient::Send(const std::vector<RawMessage>& messages)
    {
        SendRaw(EncodeDataDatagram(nextDatagram_++, nextReliable_, messages));
        nextReliable_ += static_cast<uint32_t>(messages.size());
    }

    bool RawRakNetClient::Connect(Clock::time_point deadline)
    {
        // Open connection request 1: id, magic, protocol version, zero padding up to the MTU.
        WireWriter request1;
        request1.U8(ID_OPEN_CONNECTION_REQUEST_1).Magic().U8(RAKNET_PROTOCOL_VERSION);
        request1.Zeros(kMtu - kUdpHeaderSize - request1.Size());
        Bytes reply;
        if (!OfflineExchange(request1.Data(), ID_OPEN_CONNECTION_REPLY_1, reply, deadline))
            return false;

        // Reply 1: id, magic, server GUID (u64), security flag (u8), MTU (u16).
        WireReader reply1(reply);
        reply1.Skip(1 + sizeof kOfflineMagic + 8);
        uint8_t security = reply1.U8();
        uint16_t mtu = reply1.U16();
        if (reply1.Failed() || security != 0)
            return false;

        // Open connection request 2: id, magic, server address, MTU (u16), our GUID (u64).
        WireWriter request2;
        request2.U8(ID_OPEN_CONNECTION_REQUEST_2).Magic().Address(kLoopback, serverPort_).U16(mtu).U64(guid_);
        if (!OfflineExchange(request2.Data(), ID_OPEN_CONNECTION_REPLY_2, reply, deadline))
            return false;

        // Connection request, the first reliable message: id, GUID (u64), time (u64),
        // security flag (u8); no password.
        WireWriter connectionRequest;
        connectionRequest.U8(ID_CONNECTION_REQUEST).U64(guid_).U64(NowMs()).U8(0);
        Send(RawMessage{connectionRequest.Data()});

        // Accepted: id, our address, system index (u16), ten internal addresses,
        // our time echoed (u64), the server's time (u64).
        constexpr size_t kServerTimeOffset = 1 + 7 + 2 + kInternalAddressCount * 7 + 8;
        Bytes accepted;
        while (accepted.empty() && Clock::now() < deadline)
        {
            for (Bytes& message : Receive(deadline))
            {
                if (!message.empty() && message[0] == ID_CONNECTION_REQUEST_ACCEPTED)
                    accepted = std::move(message);
            }
        }
        if (accepted.size() < kServerTimeOffset + 8)
            return false;
        WireReader acceptedReader(accepted.data() + kServerTimeOffset, 8);
        uint64_t serverTime = acceptedReader.U64();

        // New incoming connection: id, server address, ten internal addresses of
        // ours (unused ones unassigned), the server's time echoed, our time.
        WireWriter newConnection;
        newConnection.U8(ID_NEW_INCOMING_CONNECTION).Address(kLoopback, serverPort_);
        newConnection.Address(kLoopback, localPort_);
        for (size_t i = 1; i < kInternalAddressCount; ++i)
            newConnection.Address("255.255.255.255", 0);
        newConnection.U64(serverTime).U64(NowMs());
        Send(RawMessage{newConnection.Data()});
        return true;
    }
}
