/*
 * A loopback UDP client that speaks RakNet's connection protocol through the byte-level wire
 * helpers. Open runs the two offline exchanges, resending each request until a reply with the
 * expected id arrives or the deadline passes; Connect then sends the connection request reliably,
 * waits for the acceptance and answers it. Send and SendAt number outgoing datagrams and reliable
 * messages from the client's own counters. Receive and ReceiveFrames acknowledge each data
 * datagram as it arrives, while ReceiveDatagram returns data, ACKs and NAKs without acknowledging
 * them.
 */
#include "lib/RawRakNetClient.h"

#include "lib/LoopbackSocket.h"

#include "MessageIdentifiers.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>

namespace vesk::tools
{
    namespace
    {
        // The MTU we offer.
        constexpr uint16_t kMtu = 1492;

        uint64_t RandomGuid()
        {
            std::random_device device;
            // Two 32-bit random_device draws fill the GUID's high and low halves.
            return (static_cast<uint64_t>(device()) << 32) | device();
        }

        uint64_t NowMs()
        {
            using namespace std::chrono;
            // Milliseconds on the steady clock, which suit intervals but are not wall time.
            return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
        }
    }

    RawRakNetClient::RawRakNetClient(uint16_t serverPort) : serverPort_(serverPort), guid_(RandomGuid())
    {
        socket_ = BindLoopbackUdp(localPort_);
        server_.sin_family = AF_INET;
        server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server_.sin_port = htons(serverPort);
    }

    RawRakNetClient::~RawRakNetClient()
    {
        // A socket number below 0 is never passed to close.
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
            // The time left is recomputed on every pass; a deadline already past polls with 0, so
            // a datagram already queued is still read.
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
            // Failed or empty reads and datagrams from any other port are discarded and the wait
            // goes on; only the source port is compared.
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
            // Resends every 200 ms until the deadline; replies too short or with another id, stale
            // ones included, are skipped.
            auto retry = std::min(deadline, Clock::now() + std::chrono::milliseconds(200));
            while (ReceiveRaw(reply, retry))
            {
                if (reply.size() >= 1 + sizeof kOfflineMagic && reply[0] == replyId)
                    return true;
            }
        }
        return false;
    }

    template <class OnData>
    void RawRakNetClient::ReadData(Clock::time_point deadline, OnData onData)
    {
        Bytes datagram;
        bool first = true;
        // Only the first wait runs to the deadline; later ones use now, so after one datagram
        // arrives it drains what is already queued and returns.
        while (ReceiveRaw(datagram, first ? deadline : Clock::now()))
        {
            first = false;
            DecodedDatagram decoded = DecodeFrames(datagram.data(), datagram.size(), true);
            if (decoded.kind != DecodedDatagram::Kind::Data)
                continue;
            // Unacknowledged datagrams would be resent and finally drop the connection.
            SendRaw(EncodeAck({decoded.number}));
            onData(decoded);
        }
    }

    std::vector<Bytes> RawRakNetClient::Receive(Clock::time_point deadline)
    {
        std::vector<Bytes> messages;
        ReadData(deadline, [&](DecodedDatagram& decoded) {
            for (Frame& frame : decoded.frames)
            {
                if (!frame.split)
                    messages.push_back(std::move(frame.payload));
            }
        });
        return messages;
    }

    std::vector<Frame> RawRakNetClient::ReceiveFrames(Clock::time_point deadline)
    {
        std::vector<Frame> frames;
        ReadData(deadline, [&](DecodedDatagram& decoded) {
            for (Frame& frame : decoded.frames)
                frames.push_back(std::move(frame));
        });
        return frames;
    }

    void RawRakNetClient::Send(const std::vector<RawMessage>& messages)
    {
        // The datagram counter advances by one and the reliable counter by the number of messages
        // the datagram carried.
        SendRaw(EncodeDataDatagram(nextDatagram_++, nextReliable_, messages));
        nextReliable_ += static_cast<uint32_t>(messages.size());
    }

    void RawRakNetClient::SendAt(uint32_t datagramNumber, const RawMessage& message)
    {
        // Sends under any datagram number without advancing nextDatagram_, yet still consumes one
        // reliable number.
        SendRaw(EncodeDataDatagram(datagramNumber, nextReliable_++, {message}));
    }

    std::optional<DecodedDatagram> RawRakNetClient::ReceiveDatagram(Clock::time_point deadline)
    {
        Bytes datagram;
        while (ReceiveRaw(datagram, deadline))
        {
            DecodedDatagram decoded = DecodeFrames(datagram.data(), datagram.size(), true);
            // Data, ACK and NAK datagrams are returned unacknowledged; unreadable ones are skipped
            // until the deadline.
            if (decoded.kind != DecodedDatagram::Kind::Other)
                return decoded;
        }
        return std::nullopt;
    }

    void RawRakNetClient::RequestConnection()
    {
        Send(RawMessage{ConnectionRequest(guid_, NowMs(), "")});
    }

    bool RawRakNetClient::ReplyToAcceptance(const Bytes& accepted)
    {
        const std::optional<uint64_t> serverTime = ReadAcceptedServerTime(accepted);
        if (!serverTime)
            return false;
        // Fails when the acceptance is too short, including the empty one left when none arrived.
        Send(RawMessage{NewIncomingConnection(serverPort_, localPort_, *serverTime, NowMs())});
        return true;
    }

    bool RawRakNetClient::Open(Clock::time_point deadline)
    {
        Bytes reply;
        if (!OfflineExchange(OpenConnectionRequest1(kMtu), ID_OPEN_CONNECTION_REPLY_1, reply, deadline))
            return false;
        const std::optional<uint16_t> mtu = ReadOpenConnectionReply1(reply);
        if (!mtu)
            return false;
        // Request 2 offers the MTU the server replied with, not kMtu, and reuses the reply buffer.
        opened_ = OfflineExchange(OpenConnectionRequest2(serverPort_, *mtu, guid_), ID_OPEN_CONNECTION_REPLY_2, reply,
            deadline);
        return opened_;
    }

    bool RawRakNetClient::Connect(Clock::time_point deadline)
    {
        // A client already opened skips the offline exchanges.
        if (!opened_ && !Open(deadline))
            return false;

        // The acceptance comes back as a reliable message.
        RequestConnection();
        Bytes accepted;
        while (accepted.empty() && Clock::now() < deadline)
        {
            for (Bytes& message : Receive(deadline))
            {
                // Messages other than the acceptance are dropped; if several acceptances arrive in
                // one read, the last one is kept.
                if (!message.empty() && message[0] == ID_CONNECTION_REQUEST_ACCEPTED)
                    accepted = std::move(message);
            }
        }
        return ReplyToAcceptance(accepted);
    }
}
