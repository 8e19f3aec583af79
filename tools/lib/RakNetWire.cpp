/*
 * Builds and parses RakNet datagrams byte by byte. WireWriter appends integers in the byte orders
 * the header gives, and WireReader reads them back with a sticky failure flag, so a parser can
 * read a whole header and check Failed once. EncodeFrames lays out each frame's header fields by
 * its reliability; the data, ACK and NAK encoders build on it or on a shared range writer.
 * DecodeFrames reverses that layout and stops at the first unreadable frame, and DecodeDatagram
 * keeps only unsplit payloads. The handshake helpers write and read the connection messages in the
 * order a client sends them.
 */
#include "lib/RakNetWire.h"

#include "MessageIdentifiers.h"
#include "RakNetVersion.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace vesk::tools
{
    // Its sizeof is the magic's length that ReadOpenConnectionReply1 skips and that
    // OfflineExchange requires after the id.
    const uint8_t kOfflineMagic[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                       0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

    WireWriter& WireWriter::U8(uint8_t value)
    {
        bytes_.push_back(value);
        return *this;
    }

    WireWriter& WireWriter::U16(uint16_t value)
    {
        // Big-endian: 0x1234 goes out as 0x12 then 0x34.
        return U8(value >> 8).U8(value & 0xFF);
    }

    WireWriter& WireWriter::U24(uint32_t value)
    {
        // Little-endian, unlike the other widths: 0x010203 goes out as 0x03, 0x02, 0x01, and any
        // bits above 23 are dropped.
        return U8(value & 0xFF).U8((value >> 8) & 0xFF).U8((value >> 16) & 0xFF);
    }

    WireWriter& WireWriter::U32(uint32_t value)
    {
        // Big-endian as two big-endian halves, the high half first.
        return U16(value >> 16).U16(value & 0xFFFF);
    }

    WireWriter& WireWriter::U64(uint64_t value)
    {
        return U32(value >> 32).U32(value & 0xFFFFFFFF);
    }

    WireWriter& WireWriter::Raw(const uint8_t* data, size_t size)
    {
        bytes_.insert(bytes_.end(), data, data + size);
        return *this;
    }

    WireWriter& WireWriter::Address(const std::string& ipv4, uint16_t port)
    {
        // inet_pton leaves s_addr in network order, so copying its four bytes yields the octets in
        // dotted order; input that is not a dotted IPv4 address throws before anything is
        // appended.
        in_addr address{};
        if (inet_pton(AF_INET, ipv4.c_str(), &address) != 1)
            throw std::invalid_argument("not an IPv4 address: " + ipv4);
        uint8_t octets[4];
        std::memcpy(octets, &address.s_addr, 4);
        U8(4);
        for (uint8_t octet : octets)
            U8(static_cast<uint8_t>(~octet));
        return U16(port);
    }

    WireWriter& WireWriter::Zeros(size_t count)
    {
        bytes_.insert(bytes_.end(), count, 0);
        return *this;
    }

    bool WireReader::Need(size_t count)
    {
        // Once failed the reader stays failed, so later reads return 0 even if bytes remain; pos_
        // only advances after a successful check, so size_ - pos_ cannot underflow.
        if (failed_ || size_ - pos_ < count)
        {
            failed_ = true;
            return false;
        }
        return true;
    }

    uint8_t WireReader::U8()
    {
        return Need(1) ? data_[pos_++] : 0;
    }

    uint16_t WireReader::U16()
    {
        if (!Need(2))
            return 0;
        // Big-endian, the first byte high.
        uint16_t value = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return value;
    }

    uint32_t WireReader::U24()
    {
        if (!Need(3))
            return 0;
        // Little-endian, matching WireWriter::U24.
        uint32_t value = data_[pos_] | data_[pos_ + 1] << 8 | data_[pos_ + 2] << 16;
        pos_ += 3;
        return value;
    }

    uint32_t WireReader::U32()
    {
        // The high half is read in its own statement because in one expression the order of the
        // two U16 calls would be unspecified.
        uint32_t high = U16();
        return high << 16 | U16();
    }

    uint64_t WireReader::U64()
    {
        uint64_t high = U32();
        return high << 32 | U32();
    }

    Bytes WireReader::Take(size_t count)
    {
        // A failed or already-failed reader yields an empty vector, as does a count of 0.
        if (!Need(count))
            return {};
        Bytes out(data_ + pos_, data_ + pos_ + count);
        pos_ += count;
        return out;
    }

    void WireReader::Skip(size_t count)
    {
        if (Need(count))
            pos_ += count;
    }

    bool IsReliable(Reliability reliability)
    {
        return reliability == Reliability::reliable || reliability == Reliability::reliableOrdered ||
               reliability == Reliability::reliableSequenced;
    }

    bool IsSequenced(Reliability reliability)
    {
        return reliability == Reliability::unreliableSequenced || reliability == Reliability::reliableSequenced;
    }

    bool IsOrdered(Reliability reliability)
    {
        // Sequenced kinds also carry an ordering index and channel on the wire, so they count as
        // ordered here.
        return IsSequenced(reliability) || reliability == Reliability::reliableOrdered;
    }

    Bytes EncodeFrames(uint32_t datagramNumber, const std::vector<Frame>& frames)
    {
        WireWriter out;
        out.U8(0x80).U24(datagramNumber);
        for (const Frame& frame : frames)
        {
            // A bitLength of 0 means the whole payload: a 3-byte payload gives 24 bits. The header
            // field is a u16, so only the low 16 bits of the count are written.
            const uint32_t bits = frame.bitLength ? frame.bitLength : static_cast<uint32_t>(frame.payload.size() * 8);
            // Reliability takes the top three bits and 0x10 marks a split frame: a split
            // reliableOrdered frame gets 3 << 5 | 0x10 = 0x70.
            uint8_t flags = static_cast<uint8_t>(static_cast<uint8_t>(frame.reliability) << 5);
            if (frame.split)
                flags |= 0x10;
            out.U8(flags).U16(static_cast<uint16_t>(bits));
            if (IsReliable(frame.reliability))
                out.U24(frame.reliableNumber);
            if (IsSequenced(frame.reliability))
                out.U24(frame.sequencingIndex);
            if (IsOrdered(frame.reliability))
                out.U24(frame.orderingIndex).U8(frame.orderingChannel);
            if (frame.split)
                out.U32(frame.split->count).U16(frame.split->id).U32(frame.split->index);
            // Only the bytes the bit length covers are written, rounded up: a bitLength of 9
            // writes the payload's first two bytes.
            out.Raw(frame.payload.data(), (bits + 7u) / 8u);
        }
        return out.Data();
    }

    Bytes EncodeDataDatagram(uint32_t datagramNumber, uint32_t firstReliableNumber,
                             const std::vector<RawMessage>& messages)
    {
        std::vector<Frame> frames;
        uint32_t reliableNumber = firstReliableNumber;
        for (const RawMessage& message : messages)
        {
            Frame frame;
            frame.reliability = Reliability::reliable;
            // Each message takes the next reliable number, so three messages from 10 use 10, 11
            // and 12; callers must advance their own counter by the message count.
            frame.reliableNumber = reliableNumber++;
            frame.split = message.split;
            frame.bitLength = message.bitLength;
            frame.payload = message.payload;
            frames.push_back(std::move(frame));
        }
        return EncodeFrames(datagramNumber, frames);
    }

    Bytes EncodeAck(const std::vector<uint32_t>& datagramNumbers)
    {
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
        for (uint32_t number : datagramNumbers)
            ranges.emplace_back(number, number);
        return EncodeAckRanges(ranges);
    }

    namespace
    {
        Bytes EncodeRanges(uint8_t header, const std::vector<std::pair<uint32_t, uint32_t>>& ranges)
        {
            WireWriter out;
            out.U8(header).U16(static_cast<uint16_t>(ranges.size()));
            for (const auto& [min, max] : ranges)
            {
                // The flag is 1 for a single number, written once, and 0 for a span written as
                // both ends: (5,5) gives 01 05 00 00, and (5,7) gives 00 05 00 00 07 00 00.
                out.U8(min == max ? 1 : 0).U24(min);
                if (min != max)
                    out.U24(max);
            }
            return out.Data();
        }
    }

    Bytes EncodeAckRanges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges)
    {
        return EncodeRanges(0xC0, ranges);
    }

    Bytes EncodeNakRanges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges)
    {
        return EncodeRanges(0xA0, ranges);
    }

    DecodedDatagram DecodeFrames(const uint8_t* data, size_t size, bool keepWire)
    {
        DecodedDatagram result;
        WireReader in(data, size);
        const uint8_t header = in.U8();
        // An empty input or one without the valid bit 0x80 decodes as Other with nothing filled
        // in.
        if (in.Failed() || !(header & 0x80))
            return result;
        if (header & 0x60)
        {
            // ACK (0x40, with 0x20 when a 4-byte arrival rate follows) or NAK
            // (0x20): a u16 count of ranges.
            const bool ack = header & 0x40;
            if (ack && (header & 0x20))
                in.Skip(4);
            const uint16_t count = in.U16();
            // A short read ends the range list; ranges read before it are kept and the kind is
            // still set.
            for (uint16_t i = 0; i < count && !in.Failed(); ++i)
            {
                const bool single = in.U8() != 0;
                const uint32_t min = in.U24();
                const uint32_t max = single ? min : in.U24();
                if (!in.Failed())
                    result.ranges.emplace_back(min, max);
            }
            result.kind = ack ? DecodedDatagram::Kind::Ack : DecodedDatagram::Kind::Nak;
            return result;
        }
        // The data datagram number, u24 little-endian; a datagram of only a header byte stays
        // Other.
        result.number = in.U24();
        if (in.Failed())
            return result;
        result.kind = DecodedDatagram::Kind::Data;
        // The library stops reading a datagram when less than four bytes are left.
        while (in.Remaining() >= 4)
        {
            Frame frame;
            // Offset of this frame's first byte, used to copy its wire form when keepWire is set.
            const size_t start = size - in.Remaining();
            const uint8_t flags = in.U8();
            const uint8_t reliability = flags >> 5;
            const bool split = flags & 0x10;
            frame.bitLength = in.U16();
            // A zero bit length or a reliability above reliableSequenced ends decoding, and frames
            // decoded before it are kept.
            if (frame.bitLength == 0 || reliability > static_cast<uint8_t>(Reliability::reliableSequenced))
                break;
            frame.reliability = static_cast<Reliability>(reliability);
            if (IsReliable(frame.reliability))
                frame.reliableNumber = in.U24();
            if (IsSequenced(frame.reliability))
                frame.sequencingIndex = in.U24();
            if (IsOrdered(frame.reliability))
            {
                frame.orderingIndex = in.U24();
                frame.orderingChannel = in.U8();
            }
            if (split)
            {
                SplitFields fields;
                fields.count = in.U32();
                fields.id = in.U16();
                fields.index = in.U32();
                frame.split = fields;
            }
            // Bits are rounded up to whole bytes; a truncated header or payload sets the failed
            // flag and drops this frame only.
            frame.payload = in.Take((frame.bitLength + 7u) / 8u);
            if (in.Failed())
                break;
            if (keepWire)
                frame.wire.assign(data + start, data + size - in.Remaining());
            result.frames.push_back(std::move(frame));
        }
        return result;
    }

    ReceivedDatagram DecodeDatagram(const uint8_t* data, size_t size)
    {
        ReceivedDatagram result;
        DecodedDatagram decoded = DecodeFrames(data, size);
        if (decoded.kind != DecodedDatagram::Kind::Data)
            return result;
        result.isData = true;
        result.number = decoded.number;
        for (Frame& frame : decoded.frames)
        {
            // Split fragments are dropped, so a message that arrived in fragments is not
            // reassembled here.
            if (!frame.split)
                result.messages.push_back(std::move(frame.payload));
        }
        return result;
    }

    namespace
    {
        // The 20-byte IPv4 header plus the 8-byte UDP header.
        constexpr size_t kUdpHeaderSize = 28;
        constexpr size_t kInternalAddressCount = 10;
        const char* const kLoopback = "127.0.0.1";
    }

    Bytes OpenConnectionRequest1(uint16_t mtu)
    {
        WireWriter request;
        request.U8(ID_OPEN_CONNECTION_REQUEST_1).Magic().U8(RAKNET_PROTOCOL_VERSION);
        // Pads so that payload plus 28 header bytes equals mtu: with 1492 the request is 1464
        // bytes. The subtraction is unsigned, so mtu must exceed 28 plus the bytes already
        // written.
        request.Zeros(mtu - kUdpHeaderSize - request.Size());
        return request.Data();
    }

    std::optional<uint16_t> ReadOpenConnectionReply1(const Bytes& reply)
    {
        WireReader in(reply);
        // Skips the id, the magic and the 8-byte server GUID; a reply too short for the MTU fails
        // the reader and gives none.
        in.Skip(1 + sizeof kOfflineMagic + 8);
        const uint8_t security = in.U8();
        const uint16_t mtu = in.U16();
        if (in.Failed() || security != 0)
            return std::nullopt;
        return mtu;
    }

    Bytes OpenConnectionRequest2(uint16_t serverPort, uint16_t mtu, uint64_t guid)
    {
        WireWriter request;
        request.U8(ID_OPEN_CONNECTION_REQUEST_2).Magic().Address(kLoopback, serverPort).U16(mtu).U64(guid);
        return request.Data();
    }

    Bytes ConnectionRequest(uint64_t guid, uint64_t timeMs, const std::string& password)
    {
        WireWriter request;
        // The security flag is 0, then the password's bytes with no terminator; an empty password
        // ends the message at the flag.
        request.U8(ID_CONNECTION_REQUEST).U64(guid).U64(timeMs).U8(0);
        request.Raw(reinterpret_cast<const uint8_t*>(password.data()), password.size());
        return request.Data();
    }

    std::optional<uint64_t> ReadAcceptedServerTime(const Bytes& accepted)
    {
        // One id byte, our 7-byte address (4, octets, port), a 2-byte system index, ten 7-byte
        // addresses and our echoed 8-byte time: 1 + 7 + 2 + 70 + 8 = 88, so the acceptance needs
        // at least 96 bytes.
        constexpr size_t kServerTimeOffset = 1 + 7 + 2 + kInternalAddressCount * 7 + 8;
        if (accepted.size() < kServerTimeOffset + 8)
            return std::nullopt;
        // Reads the 8 bytes big-endian through a reader limited to them.
        WireReader in(accepted.data() + kServerTimeOffset, 8);
        return in.U64();
    }

    Bytes NewIncomingConnection(uint16_t serverPort, uint16_t localPort, uint64_t serverTime, uint64_t timeMs)
    {
        WireWriter message;
        message.U8(ID_NEW_INCOMING_CONNECTION).Address(kLoopback, serverPort);
        message.Address(kLoopback, localPort);
        for (size_t i = 1; i < kInternalAddressCount; ++i)
            message.Address("255.255.255.255", 0);
        message.U64(serverTime).U64(timeMs);
        return message.Data();
    }
}
