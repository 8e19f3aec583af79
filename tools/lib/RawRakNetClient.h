#pragma once

// A RakNet 4.081 client spoken byte by byte over a plain UDP socket: it performs
// the connection handshake itself and then sends whatever messages the caller
// crafts, so tests can reach the server's peer with datagrams no real client sends.

#include "lib/RakNetWire.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace vesk::tools
{
    class RawRakNetClient
    {
    public:
        using Clock = std::chrono::steady_clock;

        // Binds an ephemeral port on 127.0.0.1; talks to 127.0.0.1:serverPort.
        explicit RawRakNetClient(uint16_t serverPort);
        ~RawRakNetClient();
        RawRakNetClient(const RawRakNetClient&) = delete;
        RawRakNetClient& operator=(const RawRakNetClient&) = delete;

        // Open connection requests 1 and 2, then the connection request and, once
        // the server accepted, the new-incoming-connection message. False when the
        // server did not answer each step before the deadline.
        bool Connect(Clock::time_point deadline);
        // The first half of Connect: open connection requests 1 and 2, after
        // which the server holds a connection for this client that has not
        // asked to connect yet. Connect may follow.
        bool Open(Clock::time_point deadline);

        // Sends the messages in one data datagram, reliable, with the next datagram
        // and reliable message numbers.
        void Send(const std::vector<RawMessage>& messages);
        void Send(const RawMessage& message) { Send(std::vector<RawMessage>{message}); }
        // The same under a datagram number of the caller's choice; the next
        // datagram sent goes on from the usual number.
        void SendAt(uint32_t datagramNumber, const RawMessage& message);
        // Any bytes, as one datagram to the server.
        void SendDatagram(const Bytes& datagram) { SendRaw(datagram); }
        // The next datagram of the connection (data, ACK or NAK) as it came,
        // acknowledging nothing; none by the deadline.
        std::optional<DecodedDatagram> ReceiveDatagram(Clock::time_point deadline);
        // The connection request, sent reliable: the server's acceptance is
        // for the caller to read.
        void RequestConnection();
        // The reply to the server's acceptance, sent reliable ordered.
        bool ReplyToAcceptance(const Bytes& accepted);

        // Reads every datagram waiting, at most until the deadline for the first one;
        // acknowledges data datagrams and returns their whole messages.
        std::vector<Bytes> Receive(Clock::time_point deadline);
        // The same as the frames of the data datagrams, in the order they
        // came: reliability, ordering and sequencing numbers, length in bits
        // and payload of each, split parts as they are.
        std::vector<Frame> ReceiveFrames(Clock::time_point deadline);

        uint16_t LocalPort() const { return localPort_; }
        // The number the next datagram from Send goes under.
        uint32_t NextDatagramNumber() const { return nextDatagram_; }

    private:
        void SendRaw(const Bytes& datagram);
        // Every data datagram waiting, acknowledged, to the callback; at most
        // until the deadline for the first one.
        template <class OnData>
        void ReadData(Clock::time_point deadline, OnData onData);
        // One datagram, or none by the deadline.
        bool ReceiveRaw(Bytes& out, Clock::time_point deadline);
        // Sends the offline request every 200 ms until a reply with this id comes.
        bool OfflineExchange(const Bytes& request, uint8_t replyId, Bytes& reply,
                             Clock::time_point deadline);

        int socket_ = -1;
        sockaddr_in server_{};
        uint16_t serverPort_;
        uint16_t localPort_ = 0;
        uint64_t guid_;
        uint32_t nextDatagram_ = 0;
        uint32_t nextReliable_ = 0;
        bool opened_ = false;
    };
}
