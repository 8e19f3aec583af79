#pragma once

#include "BitStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace vesk::test
{
    // Builds the bytes a message should have, bit by bit, most significant
    // bit and byte first, without going through the network library, so a
    // test compares a writer against an independent spelling of the form.
    class ExpectedBits
    {
    public:
        ExpectedBits& Bit(bool bit)
        {
            if (bits_ % 8 == 0)
                bytes_.push_back(0);
            if (bit)
                bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
            ++bits_;
            return *this;
        }

        ExpectedBits& Bits(std::initializer_list<int> bits)
        {
            for (int bit : bits)
                Bit(bit != 0);
            return *this;
        }

        ExpectedBits& Unsigned(std::uint64_t value, int width)
        {
            for (int i = width - 1; i >= 0; --i)
                Bit(((value >> i) & 1) != 0);
            return *this;
        }

        ExpectedBits& U8(std::uint8_t value) { return Unsigned(value, 8); }
        ExpectedBits& U16(std::uint16_t value) { return Unsigned(value, 16); }
        ExpectedBits& U32(std::uint32_t value) { return Unsigned(value, 32); }

        ExpectedBits& U64(std::uint64_t value) { return Unsigned(value, 64); }

        // Bits produced elsewhere, taken as they are (for forms of the network
        // library itself, such as its Huffman-coded strings).
        ExpectedBits& Raw(const RakNet::BitStream& stream)
        {
            const std::uint8_t* data = stream.GetData();
            for (RakNet::BitSize_t i = 0; i < stream.GetNumberOfBitsUsed(); ++i)
                Bit((data[i / 8] & (0x80 >> (i % 8))) != 0);
            return *this;
        }

        ExpectedBits& Append(const ExpectedBits& other)
        {
            for (std::size_t i = 0; i < other.bits_; ++i)
                Bit((other.bytes_[i / 8] & (0x80 >> (i % 8))) != 0);
            return *this;
        }

        ExpectedBits& F32(float value)
        {
            std::uint32_t raw = 0;
            std::memcpy(&raw, &value, sizeof raw);
            return U32(raw);
        }

        ExpectedBits& Align()
        {
            while (bits_ % 8 != 0)
                Bit(false);
            return *this;
        }

        const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
        std::size_t BitCount() const { return bits_; }

    private:
        std::vector<std::uint8_t> bytes_;
        std::size_t bits_ = 0;
    };

    inline std::vector<std::uint8_t> BytesOf(const RakNet::BitStream& stream)
    {
        const std::uint8_t* data = stream.GetData();
        return std::vector<std::uint8_t>(data, data + stream.GetNumberOfBytesUsed());
    }

    // The bytes a packet or component writes; its writer must report success.
    template <class Writable>
    std::vector<std::uint8_t> Written(const Writable& packet)
    {
        RakNet::BitStream stream;
        EXPECT_TRUE(packet.Serialize(stream));
        return BytesOf(stream);
    }

    // A stream to read that holds exactly the bits given, so a reader can be
    // cut off in the middle of a byte.
    struct ReadStream
    {
        explicit ReadStream(const ExpectedBits& bits) : ReadStream(bits.Bytes(), bits.BitCount()) {}

        ReadStream(const std::vector<std::uint8_t>& bytes, std::size_t bitCount)
            : stream(const_cast<std::uint8_t*>(bytes.data()), static_cast<unsigned>(bytes.size()), true)
        {
            stream.SetWriteOffset(static_cast<RakNet::BitSize_t>(bitCount));
        }

        RakNet::BitStream stream;
    };
}
