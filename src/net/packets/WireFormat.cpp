#include "net/packets/WireFormat.h"

#include "StringCompressor.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

namespace vesk::packets
{
    namespace
    {
        // Below this length the direction is meaningless and is not sent.
        constexpr float MinVectorMagnitude = 0.00001f;
        constexpr float FractionScale = 32767.5f;
        constexpr double QuaternionScale = 65535.0;

        // The compressor is a process-wide object that lives while anyone holds
        // a reference; the network peer holds one, but packets are also read
        // and written without a peer (tests, tools), so hold one for good.
        RakNet::StringCompressor& Compressor()
        {
            static RakNet::StringCompressor* instance = [] {
                RakNet::StringCompressor::AddReference();
                return RakNet::StringCompressor::Instance();
            }();
            return *instance;
        }

        float ReadQuaternionPart(FieldReader& reader, bool negative)
        {
            const float magnitude = static_cast<float>(reader.Read<uint16_t>()) / static_cast<float>(QuaternionScale);
            return negative ? -magnitude : magnitude;
        }
    }

    FieldReader::FieldReader(RakNet::BitStream& stream) : stream_(stream)
    {
        // A read position beyond the data (left by an earlier align) would make
        // the library's count of unread bits wrap around.
        if (stream_.GetReadOffset() > stream_.GetNumberOfBitsUsed())
            stream_.SetReadOffset(stream_.GetNumberOfBitsUsed());
    }

    bool FieldReader::ReadBit()
    {
        bool bit = false;
        if (exhausted_ || !stream_.Read(bit))
        {
            Exhaust();
            return false;
        }
        return bit;
    }

    void FieldReader::AlignToByte()
    {
        if (exhausted_)
            return;
        stream_.AlignReadToByteBoundary();
        // Aligning may step over the end; keep the stream's unread count sane.
        if (stream_.GetReadOffset() > stream_.GetNumberOfBitsUsed())
            stream_.SetReadOffset(stream_.GetNumberOfBitsUsed());
    }

    bool FieldReader::ReadAlignedBytes(std::uint8_t* out, std::size_t count)
    {
        AlignToByte();
        if (exhausted_)
            return false;
        const std::uint64_t left = stream_.GetNumberOfBitsUsed() - stream_.GetReadOffset();
        if (static_cast<std::uint64_t>(count) * 8 > left)
        {
            Exhaust();
            return false;
        }
        if (count > 0)
            stream_.ReadAlignedBytes(out, static_cast<unsigned>(count));
        return true;
    }

    bool FieldReader::SkipAlignedBytes(std::uint64_t count)
    {
        AlignToByte();
        if (exhausted_)
            return false;
        const std::uint64_t left = stream_.GetNumberOfBitsUsed() - stream_.GetReadOffset();
        // Compared in 64 bits: a hostile count times 8 must not wrap around.
        if (count > left / 8)
        {
            Exhaust();
            return false;
        }
        stream_.IgnoreBits(static_cast<RakNet::BitSize_t>(count * 8));
        return true;
    }

    std::string FieldReader::ReadCompressedString(std::size_t maxChars)
    {
        if (exhausted_)
            return {};
        // The decoder checks the encoded length against what is left and
        // keeps at most buffer size - 1 bytes, adding the terminator.
        std::vector<char> buffer(maxChars + 1, '\0');
        if (!Compressor().DecodeString(buffer.data(), static_cast<int>(buffer.size()), &stream_, 0))
        {
            Exhaust();
            return {};
        }
        return std::string(buffer.data());
    }

    std::string FieldReader::ReadCompressedString()
    {
        // The decoder takes its buffer size as an int.
        const std::size_t bits = exhausted_ ? 0 : stream_.GetNumberOfUnreadBits();
        return ReadCompressedString(std::min<std::size_t>(bits, INT_MAX - 1));
    }

    std::string FieldReader::ReadText()
    {
        const auto length = Read<std::uint16_t>();
        if (exhausted_)
            return {};
        std::string text(length, '\0');
        if (!ReadAlignedBytes(reinterpret_cast<std::uint8_t*>(text.data()), length))
            return {};
        return text;
    }

    void FieldReader::Exhaust()
    {
        exhausted_ = true;
        stream_.SetReadOffset(stream_.GetNumberOfBitsUsed());
    }

    void WriteCompressedString(RakNet::BitStream& stream, const std::string& text, std::size_t maxChars)
    {
        const std::string kept = text.substr(0, maxChars);
        // The compressor keeps maxCharsToWrite - 1 bytes of a longer text.
        Compressor().EncodeString(kept.c_str(), static_cast<int>(kept.size() + 1), &stream, 0);
    }

    void WriteCompressedString(RakNet::BitStream& stream, const std::string& text)
    {
        WriteCompressedString(stream, text, std::strlen(text.c_str()));
    }

    void WriteText(RakNet::BitStream& stream, const std::string& text)
    {
        const auto length = static_cast<std::uint16_t>(std::strlen(text.c_str()));
        stream.Write(length);
        stream.AlignWriteToByteBoundary();
        if (length > 0)
            stream.WriteAlignedBytes(reinterpret_cast<const unsigned char*>(text.data()), length);
    }

    void WriteFraction(RakNet::BitStream& stream, float value)
    {
        if (std::isnan(value))
            value = 0.0f;
        if (value < -1.0f)
            value = -1.0f;
        if (value > 1.0f)
            value = 1.0f;
        stream.Write(static_cast<std::uint16_t>((value + 1.0f) * FractionScale));
    }

    float ReadFraction(FieldReader& reader)
    {
        if (reader.Exhausted())
            return 0.0f;
        const auto raw = reader.Read<std::uint16_t>();
        if (reader.Exhausted())
            return 0.0f;
        return static_cast<float>(raw) / FractionScale - 1.0f;
    }

    void WriteCompressedVector(RakNet::BitStream& stream, const Vector3& vector)
    {
        const float magnitude = std::sqrt(vector.x() * vector.x() + vector.y() * vector.y() + vector.z() * vector.z());
        stream.Write(magnitude);
        if (magnitude > MinVectorMagnitude)
        {
            WriteFraction(stream, vector.x() / magnitude);
            WriteFraction(stream, vector.y() / magnitude);
            WriteFraction(stream, vector.z() / magnitude);
        }
    }

    Vector3 ReadCompressedVector(FieldReader& reader)
    {
        const auto magnitude = reader.Read<float>();
        if (!(magnitude > MinVectorMagnitude))
            return Vector3::Zero();
        const float x = ReadFraction(reader);
        const float y = ReadFraction(reader);
        const float z = ReadFraction(reader);
        return Vector3(x * magnitude, y * magnitude, z * magnitude);
    }

    void WriteNormalisedQuaternion(RakNet::BitStream& stream, const Eigen::Quaternionf& angle)
    {
        stream.Write(angle.w() < 0.0f);
        stream.Write(angle.x() < 0.0f);
        stream.Write(angle.y() < 0.0f);
        stream.Write(angle.z() < 0.0f);
        // A vehicle's angle comes from its driver's client and a player's
        // from a script: a NaN or a part beyond 1 must still give a u16.
        // The product is taken in double precision, as the network library
        // does: in single precision some parts round up one step.
        for (float part : {angle.x(), angle.y(), angle.z()})
        {
            double magnitude = std::fabs(static_cast<double>(part));
            if (!(magnitude <= 1.0))
                magnitude = std::isnan(part) ? 0.0 : 1.0;
            stream.Write(static_cast<std::uint16_t>(magnitude * QuaternionScale));
        }
    }

    Eigen::Quaternionf ReadNormalisedQuaternion(FieldReader& reader)
    {
        const bool wNegative = reader.ReadBit();
        const bool xNegative = reader.ReadBit();
        const bool yNegative = reader.ReadBit();
        const bool zNegative = reader.ReadBit();
        const float x = ReadQuaternionPart(reader, xNegative);
        const float y = ReadQuaternionPart(reader, yNegative);
        const float z = ReadQuaternionPart(reader, zNegative);
        const float w = std::sqrt(std::max(0.0f, 1.0f - x * x - y * y - z * z));
        return Eigen::Quaternionf(wNegative ? -w : w, x, y, z);
    }
}
