/*
 * Implements the thin link as a state machine that its owner drives by polling. Connect sends open
 * request 1; each Receive drains the non-blocking socket, flushes acknowledgements and runs the
 * timers before handing out one queued message. Offline datagrams step the handshake in
 * HandleOffline. Connected datagrams are split into frames that pass the duplicate filter in
 * FirstTime, reassembly and per-channel ordering; Deliver then answers pings, completes the
 * handshake and queues the message for the owner. Outgoing messages go through Send, one frame per
 * datagram, and reliable ones stay pending until an acknowledgement clears them or Resend times
 * them out.
 */
#include "lib/ThinLink.h"

#include "lib/LoopbackSocket.h"

#include "MessageIdentifiers.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace vesk::tools
{
    namespace
    {
        // Datagram, reliable, ordering and sequencing numbers are kept on 24 bits, so every
        // counter is masked with this and wraps after 16777215.
        constexpr uint32_t Mask24 = 0xFFFFFF;
        // The MTU offered first, as the library's client does.
        constexpr uint16_t OfferedMtu = 1492;
        // Room the datagram and frame headers take in a datagram.
        constexpr std::size_t HeaderRoom = 60;
        // Most fragments one message may have, as the server's peer allows,
        // and most messages under reassembly at once.
        constexpr uint32_t MaxSplitCount = 16384;
        constexpr std::size_t MaxSplitMessages = 64;
        // Most reliable numbers ahead of the first missing one.
        constexpr uint32_t MaxHoles = 1000000;
        // The interval at which the current open connection request is repeated while no reply has
        // come.
        constexpr auto OfflineRetry = std::chrono::milliseconds(500);
        // A reliable frame not acknowledged this long after its last send goes out again.
        constexpr auto ResendAfter = std::chrono::milliseconds(1000);
        // The library's default timeout: silence, or a reliable message not
        // acknowledged, for this long ends the connection.
        constexpr auto Timeout = std::chrono::seconds(10);
        // How long Closing waits for the acknowledgement of the disconnection notice before the
        // link counts as Closed anyway.
        constexpr auto ClosingWait = std::chrono::seconds(1);
        // Acknowledgement ranges per datagram; FlushAcks spreads any more over several datagrams.
        constexpr std::size_t RangesPerAck = 150;

        // Steady-clock milliseconds, used for the time fields of the connection request, the pong
        // and the new-connection notice.
        uint64_t NowMs()
        {
            using namespace std::chrono;
            return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
        }

        // Links are made on several threads at once.
        uint64_t RandomGuid()
        {
            // Each thread seeds its own generator once from two 32-bit draws, so threads share no
            // generator and need no lock.
            thread_local std::mt19937_64 random{(uint64_t(std::random_device{}()) << 32) | std::random_device{}()};
            return random();
        }

        // The library's test for an index that was already passed, on 24 bits
        // that wrap.
        bool IsOlder(uint32_t index, uint32_t waitingFor)
        {
            // Example: waiting for 10, the indices 0 to 9 and 8388618 to 16777215 count as older.
            // Waiting for 9000000, the indices 611394 to 8999999 do.
            constexpr uint32_t half = Mask24 / 2;
            if (waitingFor > half)
                return index >= waitingFor - half + 1 && index < waitingFor;
            return index >= ((waitingFor - (half + 1)) & Mask24) || index < waitingFor;
        }

        // A message of just one id byte, through which refusals, a failed attempt and a lost link
        // reach the owner in the same queue as server messages.
        ReceivedMessage Single(uint8_t id)
        {
            const uint8_t data[1] = {id};
            return RpcClient::Decode(data, 1);
        }

        // The offline replies with which a server turns down the handshake; each one closes the
        // link.
        bool IsRefusal(uint8_t id)
        {
            switch (id)
            {
            case ID_INCOMPATIBLE_PROTOCOL_VERSION:
            case ID_NO_FREE_INCOMING_CONNECTIONS:
            case ID_CONNECTION_BANNED:
            case ID_ALREADY_CONNECTED:
            case ID_IP_RECENTLY_CONNECTED:
                return true;
            default:
                return false;
            }
        }
    }

    // Each link gets its own random guid, which goes into request 2 and the connection request.
    // The socket is non-blocking, so ReadSocket can drain it without waiting.
    ThinLink::ThinLink(const std::string& localAddress, uint16_t localPort) : m_localPort(localPort), m_guid(RandomGuid())
    {
        m_socket = BindLoopbackUdp(m_localPort, SOCK_NONBLOCK, localAddress);
    }

    ThinLink::~ThinLink()
    {
        ::close(m_socket);
    }

    // Clearing m_request2 marks that reply 1 is still awaited. Both time stamps start now, so
    // neither the offline retry nor the silence timeout fires early.
    void ThinLink::Connect(uint16_t port, const std::string& password, Clock::time_point now)
    {
        m_serverPort = port;
        m_password = password;
        m_state = State::Opening;
        m_mtu = OfferedMtu;
        m_request2.clear();
        m_lastOffline = now;
        m_lastArrival = now;
        SendDatagram(OpenConnectionRequest1(OfferedMtu));
    }

    // Every datagram goes to the loopback address, on the server port that Connect set.
    void ThinLink::SendDatagram(const Bytes& datagram)
    {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(m_serverPort);
        ::sendto(m_socket, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&server),
            sizeof server);
    }

    std::optional<ReceivedMessage> ThinLink::Receive(Clock::time_point now)
    {
        // The socket is read only when the queue is empty, so a burst of deliveries is handed out
        // one per call before new datagrams are taken in. An Idle or Closed link only hands out
        // what was already queued, such as the message reporting its end.
        if (m_delivered.empty() && m_state != State::Idle && m_state != State::Closed)
        {
            ReadSocket(now);
            FlushAcks();
            Resend(now);
        }
        if (m_delivered.empty())
            return std::nullopt;
        ReceivedMessage message = std::move(m_delivered.front());
        m_delivered.pop_front();
        return message;
    }

    void ThinLink::ReadSocket(Clock::time_point now)
    {
        uint8_t buffer[2048];
        // Loops until recvfrom fails, which on a drained non-blocking socket ends the read.
        // Datagrams from any other port are skipped.
        for (;;)
        {
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t got = ::recvfrom(m_socket, buffer, sizeof buffer, MSG_DONTWAIT,
                reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0)
                return;
            if (got == 0 || ntohs(from.sin_port) != m_serverPort)
                continue;
            m_bytesReceived += static_cast<uint64_t>(got);
            // Any arrival from the server resets the silence timer, even one that is then ignored.
            m_lastArrival = now;
            // The high bit marks a connected datagram. Anything without it, and everything that
            // arrives while Opening, goes to the handshake.
            if (!(buffer[0] & 0x80) || m_state == State::Opening)
            {
                HandleOffline(Bytes(buffer, buffer + got), now);
                continue;
            }
            DecodedDatagram decoded = DecodeFrames(buffer, static_cast<std::size_t>(got));
            switch (decoded.kind)
            {
            case DecodedDatagram::Kind::Data:
                // The datagram is acknowledged even when all its frames turn out to be duplicates,
                // so that the server stops resending it.
                m_toAcknowledge.push_back(decoded.number);
                for (Frame& frame : decoded.frames)
                    HandleFrame(std::move(frame), now);
                break;
            case DecodedDatagram::Kind::Ack:
                Acknowledge(decoded.ranges);
                break;
            case DecodedDatagram::Kind::Nak:
                // Resent at once rather than when the timer says.
                for (auto& [number, pending] : m_unacknowledged)
                    pending.sentAt = Clock::time_point::min();
                break;
            case DecodedDatagram::Kind::Other:
                break;
            }
        }
    }

    void ThinLink::HandleOffline(const Bytes& datagram, Clock::time_point now)
    {
        if (m_state != State::Opening)
            return;
        // Reply 1 counts only before request 2 exists, and reply 2 only after; a repeated reply is
        // ignored.
        const uint8_t id = datagram[0];
        if (id == ID_OPEN_CONNECTION_REPLY_1 && m_request2.empty())
        {
            const std::optional<uint16_t> mtu = ReadOpenConnectionReply1(datagram);
            // An unreadable reply 1 ends the attempt with the library's failed-connection id.
            if (!mtu)
            {
                m_state = State::Closed;
                m_delivered.push_back(Single(ID_CONNECTION_ATTEMPT_FAILED));
                return;
            }
            m_mtu = *mtu;
            // Request 2 is kept, so Resend can repeat it until reply 2 arrives.
            m_request2 = OpenConnectionRequest2(m_serverPort, m_mtu, m_guid);
            m_lastOffline = now;
            SendDatagram(m_request2);
        }
        else if (id == ID_OPEN_CONNECTION_REPLY_2 && !m_request2.empty())
        {
            // Once the state leaves Opening, a repeated reply 2 returns at the state check above,
            // so the connection request is sent only once. Any resends come from the reliable
            // timer.
            m_state = State::Requesting;
            RakNet::BitStream request;
            const Bytes bytes = ConnectionRequest(m_guid, NowMs(), m_password);
            request.Write(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
            Send(request, Reliability::reliable, now);
        }
        else if (IsRefusal(id))
        {
            m_state = State::Closed;
            m_delivered.push_back(Single(id));
        }
    }

    bool ThinLink::SendRaw(const RakNet::BitStream& message, PacketReliability reliability)
    {
        // The owner can send only once connected. The library's PacketReliability is cast straight
        // to Reliability, which relies on the two enums sharing their numbering.
        if (m_state != State::Connected)
            return false;
        return Send(message, static_cast<Reliability>(reliability), Clock::now());
    }

    bool ThinLink::Send(const RakNet::BitStream& message, Reliability reliability, Clock::time_point now)
    {
        Frame frame;
        frame.reliability = reliability;
        frame.bitLength = message.GetNumberOfBitsUsed();
        frame.payload.assign(message.GetData(), message.GetData() + message.GetNumberOfBytesUsed());
        // Every message of a bot fits a datagram: none is split.
        if (frame.bitLength == 0 || frame.payload.size() + HeaderRoom > m_mtu ||
            static_cast<uint8_t>(reliability) > static_cast<uint8_t>(Reliability::reliableSequenced))
            return false;
        // Reliable frames take the next reliable number, by which the receiver drops duplicates.
        if (IsReliable(reliability))
            frame.reliableNumber = m_nextReliable++ & Mask24;
        // Sequenced frames reuse the current ordering index and count up their own sequencing
        // index. A reliable ordered frame advances the ordering index and restarts sequencing at
        // 0. Example: sequenced, sequenced, ordered, sequenced go out with ordering indices 0, 0,
        // 0, 1 and sequencing indices 0, 1, none, 0.
        if (IsSequenced(reliability))
        {
            frame.orderingIndex = m_orderedWrite & Mask24;
            frame.sequencingIndex = m_sequencedWrite++ & Mask24;
        }
        else if (reliability == Reliability::reliableOrdered)
        {
            frame.orderingIndex = m_orderedWrite++ & Mask24;
            m_sequencedWrite = 0;
        }
        // Acknowledgements name datagrams rather than messages, so the datagram number is recorded
        // against the reliable number it carried.
        const uint32_t datagram = m_nextDatagram++ & Mask24;
        SendDatagram(EncodeFrames(datagram, {frame}));
        if (IsReliable(reliability))
        {
            m_datagramReliables[datagram].push_back(frame.reliableNumber);
            // sentAt drives the resends and firstSentAt the timeout; both start at this send.
            m_unacknowledged[frame.reliableNumber] = Pending{std::move(frame), now, now};
        }
        return true;
    }

    bool ThinLink::FirstTime(uint32_t reliableNumber)
    {
        // Distance from the first missing number. Example: base 5 and no holes; 8 arrives, so the
        // holes become missing, missing, missing, received and the base stays 5. Then 5 arrives,
        // so the base moves to 6. A second 8 finds its slot already received and is refused. A 3
        // wraps to a distance above half the range and counts as already passed.
        const uint32_t hole = (reliableNumber - m_reliableBase) & Mask24;
        if (hole > Mask24 / 2)
            return false;
        if (hole < m_holes.size())
        {
            if (!m_holes[hole])
                return false;
            m_holes[hole] = false;
        }
        else
        {
            if (hole > MaxHoles)
                return false;
            // The numbers skipped over are marked missing, and this one received.
            m_holes.resize(hole, true);
            m_holes.push_back(false);
        }
        // Received numbers at the front are dropped, moving the base to the first missing number,
        // so the deque spans only the gap.
        while (!m_holes.empty() && !m_holes.front())
        {
            m_holes.pop_front();
            m_reliableBase = (m_reliableBase + 1) & Mask24;
        }
        return true;
    }

    void ThinLink::HandleFrame(Frame frame, Clock::time_point now)
    {
        // Each fragment passes the duplicate test on its own. Ordering applies once a split
        // message is whole, using the header of the fragment that completed it.
        if (IsReliable(frame.reliability) && !FirstTime(frame.reliableNumber))
            return;
        if (frame.split)
        {
            std::optional<Frame> whole = Reassemble(std::move(frame));
            if (!whole)
                return;
            frame = std::move(*whole);
        }
        if (IsOrdered(frame.reliability))
            Order(std::move(frame), now);
        else
            Deliver(frame, now);
    }

    std::optional<Frame> ThinLink::Reassemble(Frame frame)
    {
        const SplitFields fields = *frame.split;
        const bool last = fields.index + 1 == fields.count;
        // Malformed split headers are dropped. Every fragment but the last must be whole bytes,
        // because the parts are joined bytewise.
        if (fields.count == 0 || fields.count > MaxSplitCount || fields.index >= fields.count ||
            (!last && frame.bitLength % 8 != 0))
            return std::nullopt;
        auto found = m_splits.find(fields.id);
        if (found == m_splits.end())
        {
            // Fragments of a further message are dropped while this many are incomplete.
            if (m_splits.size() >= MaxSplitMessages)
                return std::nullopt;
            found = m_splits.emplace(fields.id, SplitMessage{}).first;
            found->second.parts.resize(fields.count);
            found->second.present.resize(fields.count, false);
        }
        SplitMessage& message = found->second;
        // A fragment whose count differs from the first one seen for that id, or whose index has
        // already arrived, is dropped.
        if (message.parts.size() != fields.count || message.present[fields.index])
            return std::nullopt;
        message.present[fields.index] = true;
        ++message.received;
        if (last)
            message.lastBits = frame.bitLength;
        message.parts[fields.index] = std::move(frame.payload);
        if (message.received < fields.count)
            return std::nullopt;

        Frame whole = std::move(frame);
        whole.split.reset();
        whole.payload.clear();
        for (const Bytes& part : message.parts)
            whole.payload.insert(whole.payload.end(), part.begin(), part.end());
        // Example: parts of 100, 100 and 37 bytes, with a last part of 290 bits, give (237 - 37) *
        // 8 + 290 = 1890 bits.
        whole.bitLength = static_cast<uint32_t>((whole.payload.size() - message.parts.back().size()) * 8) +
                          message.lastBits;
        // Erasing the entry frees its id for a later split message.
        m_splits.erase(found);
        return whole;
    }

    void ThinLink::Order(Frame frame, Clock::time_point now)
    {
        const uint8_t channel = frame.orderingChannel;
        // Only 32 channels are tracked; frames on any other are dropped.
        if (channel >= m_orderedRead.size())
            return;
        const bool sequenced = IsSequenced(frame.reliability);
        if (frame.orderingIndex == m_orderedRead[channel])
        {
            if (sequenced)
            {
                // A sequenced message older than one delivered is dropped.
                if (!IsOlder(frame.sequencingIndex, m_highestSequenced[channel]))
                {
                    // One past the delivered index is stored, so the same index arriving again
                    // counts as older.
                    m_highestSequenced[channel] = (frame.sequencingIndex + 1) & Mask24;
                    Deliver(frame, now);
                }
                return;
            }
            Deliver(frame, now);
            // An ordered delivery advances the channel and resets the sequenced floor, because
            // sequencing restarts after each ordered message.
            m_orderedRead[channel] = (m_orderedRead[channel] + 1) & Mask24;
            m_highestSequenced[channel] = 0;
            auto& heap = m_heaps[channel];
            // Held frames are released while the lowest one carries the ordering index now due.
            while (!heap.empty() && heap.begin()->second.orderingIndex == m_orderedRead[channel])
            {
                const Frame next = std::move(heap.begin()->second);
                heap.erase(heap.begin());
                Deliver(next, now);
                // A held ordered frame advances the channel, while a held sequenced frame only
                // moves the sequencing floor.
                if (next.reliability == Reliability::reliableOrdered)
                    m_orderedRead[channel] = (m_orderedRead[channel] + 1) & Mask24;
                else
                    m_highestSequenced[channel] = next.sequencingIndex;
            }
        }
        else if (!IsOlder(frame.orderingIndex, m_orderedRead[channel]))
        {
            // Waits for the ordered messages before it, in the library's
            // order: by ordering index, then sequenced ones by their index
            // before the ordered one.
            auto& heap = m_heaps[channel];
            // Weights are measured from the read index at the moment the heap starts to fill, so a
            // wrap of the 24-bit index still sorts in order.
            if (heap.empty())
                m_heapOffset[channel] = m_orderedRead[channel];
            const uint64_t hole = (frame.orderingIndex - m_heapOffset[channel]) & Mask24;
            // Example: offset 10, and a sequenced frame at ordering index 12 with sequencing index
            // 3 gets 2 * 1048576 + 3. The ordered frame at index 12 gets 2 * 1048576 + 1048575, so
            // it sorts after the sequenced ones of its index. Frames older than the read index
            // take neither branch and are dropped.
            const uint64_t weight = hole * 1048576 + (sequenced ? frame.sequencingIndex : 1048575);
            heap.emplace(weight, std::move(frame));
        }
    }

    void ThinLink::Deliver(const Frame& frame, Clock::time_point now)
    {
        const Bytes& data = frame.payload;
        if (data.empty())
            return;
        switch (data[0])
        {
        case ID_CONNECTED_PING:
        {
            // Answered with the ping's time and ours, unreliable, as the
            // library does.
            if (data.size() < 9)
                return;
            WireWriter pong;
            pong.U8(ID_CONNECTED_PONG).Raw(data.data() + 1, 8).U64(NowMs());
            RakNet::BitStream message;
            message.Write(reinterpret_cast<const char*>(pong.Data().data()), static_cast<unsigned int>(pong.Size()));
            Send(message, Reliability::unreliable, now);
            return;
        }
        case ID_CONNECTED_PONG:
        case ID_DETECT_LOST_CONNECTIONS:
            return;
        case ID_CONNECTION_REQUEST_ACCEPTED:
        {
            // Only the first acceptance counts. Any repeat is dropped before it reaches the owner.
            if (m_state != State::Requesting)
                return;
            const std::optional<uint64_t> serverTime = ReadAcceptedServerTime(data);
            if (!serverTime)
                return;
            m_state = State::Connected;
            // The new-incoming-connection notice completes the handshake, and the acceptance is
            // then queued for the owner like any other message.
            const Bytes notice = NewIncomingConnection(m_serverPort, m_localPort, *serverTime, NowMs());
            RakNet::BitStream message;
            message.Write(reinterpret_cast<const char*>(notice.data()), static_cast<unsigned int>(notice.size()));
            Send(message, Reliability::reliableOrdered, now);
            break;
        }
        case ID_DISCONNECTION_NOTIFICATION:
            // The server's notice closes the link at once and is still passed on to the owner.
            m_state = State::Closed;
            break;
        default:
            break;
        }
        // The payload is cut to the frame's bit length, rounded up to whole bytes. Pings and pongs
        // returned above never reach the owner.
        m_delivered.push_back(
            RpcClient::Decode(data.data(), static_cast<unsigned int>((frame.bitLength + 7) / 8)));
    }

    void ThinLink::Acknowledge(const std::vector<std::pair<uint32_t, uint32_t>>& ranges)
    {
        for (auto at = m_datagramReliables.begin(); at != m_datagramReliables.end();)
        {
            const uint32_t number = at->first;
            const bool acknowledged = std::any_of(ranges.begin(), ranges.end(),
                [number](const auto& range) { return number >= range.first && number <= range.second; });
            if (!acknowledged)
            {
                ++at;
                continue;
            }
            // Every reliable sent in an acknowledged datagram stops being resent. The one that
            // carried the disconnection notice ends Closing.
            for (uint32_t reliable : at->second)
            {
                m_unacknowledged.erase(reliable);
                if (m_disconnectNumber == reliable)
                    m_state = State::Closed;
            }
            at = m_datagramReliables.erase(at);
        }
    }

    void ThinLink::FlushAcks()
    {
        // After StopAcknowledging, the numbers collected are thrown away rather than sent.
        if (!m_acknowledging)
            m_toAcknowledge.clear();
        if (m_toAcknowledge.empty())
            return;
        std::sort(m_toAcknowledge.begin(), m_toAcknowledge.end());
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        for (uint32_t number : m_toAcknowledge)
        {
            // The sorted numbers are merged into inclusive ranges. Example: 3, 4, 5, 9, 9, 10
            // become 3 to 5 and 9 to 10.
            if (!ranges.empty() && number <= ranges.back().second + 1)
                ranges.back().second = std::max(ranges.back().second, number);
            else
                ranges.emplace_back(number, number);
        }
        m_toAcknowledge.clear();
        for (std::size_t first = 0; first < ranges.size(); first += RangesPerAck)
        {
            const auto end = ranges.begin() + static_cast<std::ptrdiff_t>(std::min(ranges.size(), first + RangesPerAck));
            SendDatagram(EncodeAckRanges({ranges.begin() + static_cast<std::ptrdiff_t>(first), end}));
        }
    }

    void ThinLink::Resend(Clock::time_point now)
    {
        if (m_state == State::Opening)
        {
            // While Opening, the current request is repeated: request 1 until reply 1 came,
            // request 2 after it.
            if (now - m_lastOffline >= OfflineRetry)
            {
                m_lastOffline = now;
                SendDatagram(m_request2.empty() ? OpenConnectionRequest1(OfferedMtu) : m_request2);
            }
            return;
        }
        // A Closing link whose notice goes unacknowledged just closes, without a lost-connection
        // message.
        if (m_state == State::Closing && now - m_closingSince >= ClosingWait)
        {
            m_state = State::Closed;
            return;
        }
        // One that stopped acknowledging keeps sending whatever it hears.
        if (m_acknowledging && now - m_lastArrival >= Timeout)
        {
            Lose();
            return;
        }
        for (auto& [number, pending] : m_unacknowledged)
        {
            // A reliable message still unacknowledged this long after its first send ends the
            // link, however often it was resent.
            if (now - pending.firstSentAt >= Timeout)
            {
                Lose();
                return;
            }
            if (now - pending.sentAt < ResendAfter)
                continue;
            // Again under a new datagram number, as the library resends.
            const uint32_t datagram = m_nextDatagram++ & Mask24;
            SendDatagram(EncodeFrames(datagram, {pending.frame}));
            m_datagramReliables[datagram].push_back(number);
            pending.sentAt = now;
        }
    }

    void ThinLink::Lose()
    {
        // Only a link that reached the connection request reports ID_CONNECTION_LOST; a Closing
        // link just closes.
        const bool wasConnected = m_state == State::Connected || m_state == State::Requesting;
        m_state = State::Closed;
        if (wasConnected)
            m_delivered.push_back(Single(ID_CONNECTION_LOST));
    }

    void ThinLink::Disconnect(Clock::time_point now)
    {
        // Before connecting there is no one to notify, so the link just closes.
        if (m_state != State::Connected)
        {
            m_state = State::Closed;
            return;
        }
        RakNet::BitStream notice;
        notice.Write(static_cast<uint8_t>(ID_DISCONNECTION_NOTIFICATION));
        // Read before Send takes it, this is the reliable number the notice will carry, which
        // Acknowledge watches for.
        m_disconnectNumber = m_nextReliable & Mask24;
        Send(notice, Reliability::reliableOrdered, now);
        m_state = State::Closing;
        m_closingSince = now;
    }
}
