#include "lib/RakNetWire.h"

#include <arpa/inet.h>

#include <cstring>
#include <stdexcept>

namespace vesk::tools
{
    const uint8_t kOfflineMagic[16] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE,
                                       0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};

    WireWriter& WireWriter::U8(uint8_t value)
    {
        bytes_.push_back(value);
        return *this;
    }

    WireWriter& WireWriter::U16(uint16_t value)
    {
        return U8(value >> 8).U8(value & 0xFF);
    }

    WireWriter& WireWriter::U24(uint32_t value)
    {
        return U8(value & 0xFF).U8((value >> 8) & 0xFF).U8((value >> 16) & 0xFF);
    }

    WireWriter& WireWriter::U32(uint32_t value)
    {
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
        uint16_t value = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return value;
    }

    uint32_t WireReader::U24()
    {
        if (!Need(3))
            return 0;
        uint32_t value = data_[pos_] | data_[pos_ + 1] << 8 | data_[pos_ + 2] << 16;
        pos_ += 3;
        return value;
    }

    uint32_t WireReader::U32()
    {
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

    Bytes EncodeDataDatagram(uint32_t datagramNumber, uint32_t firstReliableNumber,
                             const std::vector<RawMessage>& messages)
    {
        WireWriter out;
        out.U8(0x80).U24(datagramNumber);
        uint32_t reliableNumber = firstReliableNumber;
        for (const RawMessage& message : messages)
        {
            uint16_t bits = message.bitLength ? message.bitLength
                                              : static_cast<uint16_t>(message.payload.size() * 8);
            uint8_t flags = static_cast<uint8_t>(static_cast<uint8_t>(Reliability::reliable) << 5);
            if (message.split)
                flags |= 0x10;
            out.U8(flags).U16(bits).U24(reliableNumber++);
            if (message.split)
                out.U32(message.split->count).U16(message.split->id).U32(message.split->index);
            out.Raw(message.payload.data(), (bits + 7u) / 8u);
        }
        return out.Data();
    }

    Bytes EncodeAck(const std::vector<uint32_t>& datagramNumbers)
    {
        WireWriter out;
        out.U8(0xC0).U16(static_cast<uint16_t>(datagramNumbers.size()));
        for (uint32_t number : datagramNumbers)
            out.U8(1).U24(number);
        return out.Data();
    }

    ReceivedDatagram DecodeDatagram(const uint8_t* data, size_t size)
    {
        ReceivedDatagram result;
        WireReader in(data, size);
        uint8_t header = in.U8();
        if (in.Failed() || !(header & 0x80) || (header & 0x60))
            return result;
        result.number = in.U24();
        if (in.Failed())
            return result;
        result.isData = true;
        // The library stops reading a datagram when less than four bytes are left.
        while (in.Remaining() >= 4)
        {
            uint8_t flags = in.U8();
            uint8_t reliability = flags >> 5;
            bool split = flags & 0x10;
            uint16_t bits = in.U16();
            if (bits == 0)
                break;
            if (reliability == 2 || reliability == 3 || reliability == 4)
                in.Skip(3); // reliable message number
            if (reliability == 1 || reliability == 4)
                in.Skip(3); // sequencing index
            if (reliability == 1 || reliability == 3 || reliability == 4 || reliability == 7)
                in.Skip(4); // ordering index and channel
            if (split)
                in.Skip(10);
            Bytes payload = in.Take((bits + 7u) / 8u);
            if (in.Failed())
                break;
            if (!split)
                result.messages.push_back(std::move(payload));
        }
        return result;
    }
}
