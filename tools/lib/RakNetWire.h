#pragma once

// Byte-level forms of RakNet 4.081 datagrams, written without the library so that
// tests can put on the wire what no well-behaved peer would send.
//
// Byte order: the library's datagram and reliable message numbers are 24-bit
// little-endian; every other multi-byte integer is big-endian.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::tools
{
    using Bytes = std::vector<uint8_t>;

    // The 16 bytes that mark every offline (connectionless) message.
    extern const uint8_t kOfflineMagic[16];

    class WireWriter
    {
    public:
        WireWriter& U8(uint8_t value);
        WireWriter& U16(uint16_t value);
        WireWriter& U24(uint32_t value);
        WireWriter& U32(uint32_t value);
        WireWriter& U64(uint64_t value);
        WireWriter& Raw(const uint8_t* data, size_t size);
        WireWriter& Raw(const Bytes& data) { return Raw(data.data(), data.size()); }
        WireWriter& Magic() { return Raw(kOfflineMagic, sizeof kOfflineMagic); }
        // IPv4 system address: 4, the address bytes inverted, the port.
        WireWriter& Address(const std::string& ipv4, uint16_t port);
        WireWriter& Zeros(size_t count);

        const Bytes& Data() const { return bytes_; }
        size_t Size() const { return bytes_.size(); }

    private:
        Bytes bytes_;
    };

    // Bounds-checked reader: a read past the end sets the failed flag and yields 0.
    class WireReader
    {
    public:
        WireReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
        explicit WireReader(const Bytes& data) : WireReader(data.data(), data.size()) {}

        uint8_t U8();
        uint16_t U16();
        uint32_t U24();
        uint32_t U32();
        uint64_t U64();
        Bytes Take(size_t count);
        void Skip(size_t count);

        bool Failed() const { return failed_; }
        size_t Remaining() const { return failed_ ? 0 : size_ - pos_; }

    private:
        bool Need(size_t count);

        const uint8_t* data_;
        size_t size_;
        size_t pos_ = 0;
        bool failed_ = false;
    };

    // The library's PacketReliability values used on the wire.
    enum class Reliability : uint8_t
    {
        unreliable = 0,
        unreliableSequenced = 1,
        reliable = 2,
        reliableOrdered = 3,
        reliableSequenced = 4,
    };

    // Split fields of one fragment: the message's fragment count, the id shared by
    // its fragments, and this fragment's index.
    struct SplitFields
    {
        uint32_t count = 0;
        uint16_t id = 0;
        uint32_t index = 0;
    };

    // One message inside a connected datagram, sent reliable.
    struct RawMessage
    {
        Bytes payload;
        std::optional<SplitFields> split;
        // Length in bits put in the header; 0 means all bits of the payload.
        uint16_t bitLength = 0;
    };

    // One message inside a connected data datagram with every header field:
    //   flags (reliability << 5, 0x10 when split), bit length (u16); the reliable
    //   number (u24 LE) for reliable kinds; the sequencing index (u24 LE) for
    //   sequenced kinds; the ordering index (u24 LE) and channel (u8) for ordered
    //   and sequenced kinds; when split: count (u32), split id (u16), index (u32);
    //   then the payload's bytes.
    struct Frame
    {
        Reliability reliability = Reliability::unreliable;
        uint32_t reliableNumber = 0;
        uint32_t sequencingIndex = 0;
        uint32_t orderingIndex = 0;
        uint8_t orderingChannel = 0;
        std::optional<SplitFields> split;
        // Length in bits; 0 when writing means all bits of the payload. A
        // reassembled message may be longer than one frame could say.
        uint32_t bitLength = 0;
        Bytes payload;
        // The frame's bytes as they came, header and payload, when the
        // decoder was asked to keep them.
        Bytes wire;
    };

    bool IsReliable(Reliability reliability);
    bool IsSequenced(Reliability reliability);
    // Carries an ordering index and channel: ordered and sequenced kinds.
    bool IsOrdered(Reliability reliability);

    // 0x80 (valid, neither ACK nor NAK), datagram number (u24 LE), the frames.
    Bytes EncodeFrames(uint32_t datagramNumber, const std::vector<Frame>& frames);

    // A connected data datagram whose messages are all reliable, numbered from
    // firstReliableNumber on.
    Bytes EncodeDataDatagram(uint32_t datagramNumber, uint32_t firstReliableNumber,
                             const std::vector<RawMessage>& messages);

    // An ACK of single datagram numbers:
    //   0xC0 (valid, ACK), range count (u16), per range: 1 (min equals max), number (u24 LE).
    Bytes EncodeAck(const std::vector<uint32_t>& datagramNumbers);
    // The same of inclusive ranges: 0 (min differs from max), min, max (u24 LE)
    // for a range of more than one number.
    Bytes EncodeAckRanges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges);
    // A NAK, the same ranges under 0xA0 (valid, NAK): datagrams reported
    // missing.
    Bytes EncodeNakRanges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges);

    // A datagram of a connection as far as it can be read: data with its
    // frames, or an ACK or NAK with its ranges of datagram numbers.
    struct DecodedDatagram
    {
        enum class Kind
        {
            Other,
            Data,
            Ack,
            Nak
        };
        Kind kind = Kind::Other;
        uint32_t number = 0;
        std::vector<Frame> frames;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;
    };
    DecodedDatagram DecodeFrames(const uint8_t* data, size_t size, bool keepWire = false);

    // The messages of a datagram the library sent, as far as they can be read.
    struct ReceivedDatagram
    {
        bool isData = false; // false for ACKs, NAKs and anything unreadable
        uint32_t number = 0;
        std::vector<Bytes> messages; // whole (unsplit) messages only
    };
    ReceivedDatagram DecodeDatagram(const uint8_t* data, size_t size);

    // The connection handshake's messages as the library's client writes them.
    // Open connection request 1: id, magic, protocol version, zero padding so
    // that with the IP and UDP headers the datagram is mtu bytes long.
    Bytes OpenConnectionRequest1(uint16_t mtu);
    // Reply 1: id, magic, server GUID (u64), security flag (u8), MTU (u16); the
    // MTU, or none when the reply is short or asks for security.
    std::optional<uint16_t> ReadOpenConnectionReply1(const Bytes& reply);
    // Open connection request 2: id, magic, server address, MTU (u16), GUID (u64).
    Bytes OpenConnectionRequest2(uint16_t serverPort, uint16_t mtu, uint64_t guid);
    // The connection request, sent reliable: id, GUID (u64), time (u64), security
    // flag (u8), the password's bytes.
    Bytes ConnectionRequest(uint64_t guid, uint64_t timeMs, const std::string& password);
    // The server's time in its acceptance: id, our address, system index (u16),
    // ten internal addresses, our time echoed (u64), the server's time (u64).
    std::optional<uint64_t> ReadAcceptedServerTime(const Bytes& accepted);
    // New incoming connection, sent reliable ordered: id, the server's address,
    // ten internal addresses of ours (unused ones unassigned), the server's time
    // echoed, our time.
    Bytes NewIncomingConnection(uint16_t serverPort, uint16_t localPort, uint64_t serverTime, uint64_t timeMs);
}
