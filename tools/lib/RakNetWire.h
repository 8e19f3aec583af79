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

    // A connected data datagram whose messages are all reliable, numbered from
    // firstReliableNumber on:
    //   0x80 (valid, neither ACK nor NAK), datagram number (u24 LE); then per message
    //   flags (reliability << 5, 0x10 when split), bit length (u16), reliable number
    //   (u24 LE), when split: count (u32), split id (u16), index (u32); then the
    //   payload's bytes.
    Bytes EncodeDataDatagram(uint32_t datagramNumber, uint32_t firstReliableNumber,
                             const std::vector<RawMessage>& messages);

    // An ACK of single datagram numbers:
    //   0xC0 (valid, ACK), range count (u16), per range: 1 (min equals max), number (u24 LE).
    Bytes EncodeAck(const std::vector<uint32_t>& datagramNumbers);

    // The messages of a datagram the library sent, as far as they can be read.
    struct ReceivedDatagram
    {
        bool isData = false; // false for ACKs, NAKs and anything unreadable
        uint32_t number = 0;
        std::vector<Bytes> messages; // whole (unsplit) messages only
    };
    ReceivedDatagram DecodeDatagram(const uint8_t* data, size_t size);
}
