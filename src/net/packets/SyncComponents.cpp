#include "net/packets/SyncComponents.h"

#include "net/packets/WireFormat.h"

#include <cmath>
#include <limits>

namespace vesk::packets
{
    namespace
    {
        void WriteFloats(RakNet::BitStream& stream, const Vector3& vector)
        {
            stream.Write(vector.x());
            stream.Write(vector.y());
            stream.Write(vector.z());
        }

        // A client's rotation is used only as a rotation: scaled to unit length,
        // so that everything built from it (the normalised-quaternion writer
        // turns components into 16-bit integers) stays in -1..1. A component
        // that is not finite makes the whole rotation NaN, which the server
        // refuses to send on. The length is taken in double: squares of large
        // floats overflow single precision.
        Eigen::Quaternionf UnitRotation(float w, float x, float y, float z)
        {
            if (!std::isfinite(w) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
            {
                const float nan = std::numeric_limits<float>::quiet_NaN();
                return Eigen::Quaternionf(nan, nan, nan, nan);
            }
            const double length = std::sqrt(static_cast<double>(w) * w + static_cast<double>(x) * x +
                                            static_cast<double>(y) * y + static_cast<double>(z) * z);
            if (length == 0.0 || length == 1.0)
                return Eigen::Quaternionf(w, x, y, z);
            return Eigen::Quaternionf(static_cast<float>(w / length), static_cast<float>(x / length),
                                      static_cast<float>(y / length), static_cast<float>(z / length));
        }

        Vector3 ReadFloats(FieldReader& reader)
        {
            const auto x = reader.Read<float>();
            const auto y = reader.Read<float>();
            const auto z = reader.Read<float>();
            return Vector3(x, y, z);
        }

        template <class T>
        void WriteOptional(RakNet::BitStream& stream, const std::optional<T>& value)
        {
            stream.Write(value.has_value());
            if (value)
                stream.Write(*value);
        }

        // An absent part (bit 0, or no bit left) keeps what the field held.
        template <class T>
        void ReadOptional(FieldReader& reader, std::optional<T>& value)
        {
            if (reader.ReadBit())
                value = reader.Read<T>();
        }

        template <class Component>
        bool ReadOnItsOwn(Component& component, RakNet::BitStream& stream)
        {
            FieldReader reader(stream);
            component.Read(reader);
            return true;
        }
    }

    // Each part: presence bit, then when 1:
    //   position          f32 x, y, z
    //   camera            compressed vector, 1 bit streaming flag
    //   rotation          f32 x, y, z, w
    //   linear velocity   f32 x, y, z
    //   angular velocity  f32 x, y, z
    void TransformComponent::Write(RakNet::BitStream& stream) const
    {
        stream.Write(position.has_value());
        if (position)
            WriteFloats(stream, *position);

        stream.Write(camera.has_value());
        if (camera)
        {
            WriteCompressedVector(stream, camera->position);
            stream.Write(camera->streaming);
        }

        stream.Write(rotation.has_value());
        if (rotation)
        {
            stream.Write(rotation->x());
            stream.Write(rotation->y());
            stream.Write(rotation->z());
            stream.Write(rotation->w());
        }

        stream.Write(linearVelocity.has_value());
        if (linearVelocity)
            WriteFloats(stream, *linearVelocity);

        stream.Write(angularVelocity.has_value());
        if (angularVelocity)
            WriteFloats(stream, *angularVelocity);
    }

    void TransformComponent::Read(FieldReader& reader)
    {
        if (reader.ReadBit())
            position = ReadFloats(reader);

        if (reader.ReadBit())
        {
            Camera part;
            part.position = ReadCompressedVector(reader);
            part.streaming = reader.ReadBit();
            camera = part;
        }

        if (reader.ReadBit())
        {
            const auto x = reader.Read<float>();
            const auto y = reader.Read<float>();
            const auto z = reader.Read<float>();
            const auto w = reader.Read<float>();
            rotation = UnitRotation(w, x, y, z);
        }

        if (reader.ReadBit())
            linearVelocity = ReadFloats(reader);

        if (reader.ReadBit())
            angularVelocity = ReadFloats(reader);
    }

    bool TransformComponent::Serialize(RakNet::BitStream& stream) const
    {
        Write(stream);
        return true;
    }

    bool TransformComponent::Deserialize(RakNet::BitStream& stream) { return ReadOnItsOwn(*this, stream); }

    // Padding to a byte boundary; u8 count; count times (u8 index, u16 value)
    // for the non-zero values in increasing index order.
    void KeyComponent::Write(RakNet::BitStream& stream) const
    {
        stream.AlignWriteToByteBoundary();
        // The count is known only after the entries: reserve its byte and fill
        // it in afterwards. 255 entries at most, so it always fits.
        const auto countOffset = stream.GetWriteOffset();
        stream.Write(std::uint8_t{0});

        std::uint8_t count = 0;
        for (std::size_t index = 0; index < KeyCount; ++index)
        {
            if (values[index] == 0)
                continue;
            stream.Write(static_cast<std::uint8_t>(index));
            stream.Write(values[index]);
            ++count;
        }

        const auto endOffset = stream.GetWriteOffset();
        stream.SetWriteOffset(countOffset);
        stream.Write(count);
        stream.SetWriteOffset(endOffset);
    }

    void KeyComponent::Read(FieldReader& reader)
    {
        reader.AlignToByte();
        const auto count = reader.Read<std::uint8_t>();
        for (unsigned entry = 0; entry < count && !reader.Exhausted(); ++entry)
        {
            const auto index = reader.Read<std::uint8_t>();
            if (reader.Exhausted())
                break;
            const auto value = reader.Read<std::uint16_t>();
            // Index 255 is outside the table.
            if (index < KeyCount)
                values[index] = value;
        }
    }

    bool KeyComponent::Serialize(RakNet::BitStream& stream) const
    {
        Write(stream);
        return true;
    }

    bool KeyComponent::Deserialize(RakNet::BitStream& stream) { return ReadOnItsOwn(*this, stream); }

    // Presence bit + u32 for the player, vehicle and static object targets;
    // then f32 x, y, z.
    void AimComponent::Write(RakNet::BitStream& stream) const
    {
        WriteOptional(stream, playerId);
        WriteOptional(stream, vehicleId);
        WriteOptional(stream, staticObjectId);
        WriteFloats(stream, offset);
    }

    void AimComponent::Read(FieldReader& reader)
    {
        ReadOptional(reader, playerId);
        ReadOptional(reader, vehicleId);
        ReadOptional(reader, staticObjectId);
        offset = ReadFloats(reader);
    }

    bool AimComponent::Serialize(RakNet::BitStream& stream) const
    {
        Write(stream);
        return true;
    }

    bool AimComponent::Deserialize(RakNet::BitStream& stream) { return ReadOnItsOwn(*this, stream); }

    // Presence bit + field for: u8 slot, u16 weapon id, u16 clip ammunition,
    // u16 reserve ammunition.
    void WeaponComponent::Write(RakNet::BitStream& stream) const
    {
        WriteOptional(stream, slot);
        WriteOptional(stream, weaponId);
        WriteOptional(stream, clipAmmo);
        WriteOptional(stream, reserveAmmo);
    }

    void WeaponComponent::Read(FieldReader& reader)
    {
        ReadOptional(reader, slot);
        ReadOptional(reader, weaponId);
        ReadOptional(reader, clipAmmo);
        ReadOptional(reader, reserveAmmo);
    }

    bool WeaponComponent::Serialize(RakNet::BitStream& stream) const
    {
        Write(stream);
        return true;
    }

    bool WeaponComponent::Deserialize(RakNet::BitStream& stream) { return ReadOnItsOwn(*this, stream); }

    // Two 32-bit values.
    void AnimationComponent::Write(RakNet::BitStream& stream) const
    {
        stream.Write(values[0]);
        stream.Write(values[1]);
    }

    void AnimationComponent::Read(FieldReader& reader)
    {
        values[0] = reader.Read<std::uint32_t>();
        values[1] = reader.Read<std::uint32_t>();
    }

    bool AnimationComponent::Serialize(RakNet::BitStream& stream) const
    {
        Write(stream);
        return true;
    }

    bool AnimationComponent::Deserialize(RakNet::BitStream& stream) { return ReadOnItsOwn(*this, stream); }
}
