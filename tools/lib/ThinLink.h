#pragma once

// A game client's connection spoken at the network library's datagram layer
// over a UDP socket of its own, without the library's peer and its threads:
// the handshake, acknowledgements both ways, resends of its own reliable
// messages, the server's reliable, ordered and sequenced delivery and the
// reassembly of split messages. Driven by its owner, never blocking, so one
// thread drives thousands.

#include "lib/MessageSender.h"
#include "lib/RakNetWire.h"
#include "lib/RpcClient.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::tools
{
    class ThinLink : public MessageSender
    {
    public:
        using Clock = std::chrono::steady_clock;

        enum class State
        {
            Idle,
            Opening,      // open connection requests 1 and 2
            Requesting,   // the connection request, until the acceptance
            Connected,
            Closing,      // the disconnection notice sent, not yet acknowledged
            Closed
        };

        // Binds the port given (an ephemeral one for 0) on the loopback
        // address given (any of 127.0.0.0/8, so that clients can come from
        // addresses of their own); throws when it cannot.
        explicit ThinLink(const std::string& localAddress = "127.0.0.1", uint16_t localPort = 0);
        ~ThinLink() override;
        ThinLink(const ThinLink&) = delete;
        ThinLink& operator=(const ThinLink&) = delete;

        // Starts the handshake with 127.0.0.1:port.
        void Connect(uint16_t port, const std::string& password, Clock::time_point now);

        // Reads every datagram waiting, answers what the datagram layer
        // answers itself (acknowledgements, pongs, the handshake's next step),
        // resends what is overdue and returns the next message for the
        // client, or none. Refusals before the connection come as one-byte
        // messages of the library's ids; a connection the server stopped
        // answering, as ID_CONNECTION_LOST.
        std::optional<ReceivedMessage> Receive(Clock::time_point now);

        bool SendRaw(const RakNet::BitStream& message, PacketReliability reliability = RELIABLE_ORDERED) override;

        // Sends the disconnection notice; Receive then waits for its
        // acknowledgement.
        void Disconnect(Clock::time_point now);
        // From now on nothing the server sends is acknowledged (a client
        // that a hostile test makes stop answering), and silence from the
        // server no longer ends the link; reading goes on.
        void StopAcknowledging() { m_acknowledging = false; }

        State GetState() const { return m_state; }
        int Descriptor() const { return m_socket; }
        uint16_t LocalPort() const { return m_localPort; }
        // UDP payload bytes received from the server.
        uint64_t BytesReceived() const { return m_bytesReceived; }

    private:
        struct Pending
        {
            Frame frame;
            Clock::time_point sentAt;
            Clock::time_point firstSentAt;
        };
        struct SplitMessage
        {
            std::vector<Bytes> parts;
            std::vector<bool> present;
            uint32_t received = 0;
            uint32_t lastBits = 0;
        };

        void SendDatagram(const Bytes& datagram);
        // Numbers and orders the message as the library's sender does and
        // sends it in a datagram of its own.
        bool Send(const RakNet::BitStream& message, Reliability reliability, Clock::time_point now);
        void ReadSocket(Clock::time_point now);
        void HandleOffline(const Bytes& datagram, Clock::time_point now);
        void HandleFrame(Frame frame, Clock::time_point now);
        // Whether a reliable number is new; records it.
        bool FirstTime(uint32_t reliableNumber);
        std::optional<Frame> Reassemble(Frame frame);
        void Order(Frame frame, Clock::time_point now);
        void Deliver(const Frame& frame, Clock::time_point now);
        void Acknowledge(const std::vector<std::pair<uint32_t, uint32_t>>& ranges);
        void FlushAcks();
        void Resend(Clock::time_point now);
        void Lose();

        int m_socket = -1;
        uint16_t m_localPort = 0;
        uint16_t m_serverPort = 0;
        uint64_t m_guid;
        std::string m_password;
        State m_state = State::Idle;
        uint16_t m_mtu = 1492;
        Bytes m_request2;
        Clock::time_point m_lastOffline;
        Clock::time_point m_lastArrival;
        Clock::time_point m_closingSince;

        // Sending.
        uint32_t m_nextDatagram = 0;
        uint32_t m_nextReliable = 0;
        uint32_t m_orderedWrite = 0;
        uint32_t m_sequencedWrite = 0;
        std::map<uint32_t, Pending> m_unacknowledged;
        std::map<uint32_t, std::vector<uint32_t>> m_datagramReliables;
        std::optional<uint32_t> m_disconnectNumber;

        // Receiving.
        std::vector<uint32_t> m_toAcknowledge;
        bool m_acknowledging = true;
        uint32_t m_reliableBase = 0;
        // From the base on: true for a number not yet received.
        std::deque<bool> m_holes;
        std::map<uint16_t, SplitMessage> m_splits;
        std::array<uint32_t, 32> m_orderedRead{};
        std::array<uint32_t, 32> m_highestSequenced{};
        std::array<uint32_t, 32> m_heapOffset{};
        std::array<std::multimap<uint64_t, Frame>, 32> m_heaps;
        std::deque<ReceivedMessage> m_delivered;
        uint64_t m_bytesReceived = 0;
    };
}
