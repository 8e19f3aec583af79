#include "net/packets/WireFormat.h"

#include <cmath>

namespace vesk::packets
{
    namespace
    {
        // Below this length the direction is meaningless and is not sent.
        constexpr float MinVectorMagnitude = 0.00001f;
        constexpr float FractionScale = 32767.5f;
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

    void FieldReader::Exhaust()
    {
        exhausted_ = true;
        stream_.SetReadOffset(stream_.GetNumberOfBitsUsed());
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
}
