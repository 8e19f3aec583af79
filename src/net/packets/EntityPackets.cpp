/*
 * Encodes the spawn, despawn and move messages of checkpoints and static objects, built on local
 * helpers for three-float vectors and w-first quaternions. Checkpoint position and box use the
 * reversed z, y, x order, while static objects use x, y, z. Each Read helper mirrors its Write
 * helper so that the pairs round-trip. Every Deserialize reads all fields through one FieldReader
 * and reports failure once at the end, through Exhausted.
 */
#include "net/packets/EntityPackets.h"

#include "net/packets/WireFormat.h"

#include "BitStream.h"

namespace vesk::packets
{
    namespace
    {
        // The client takes the three floats as one block in reversed byte
        // order: z first.
        void WriteReversed(RakNet::BitStream& stream, const Vector3& vector)
        {
            // The order must match ReadReversed; for example, (1, 2, 3) goes out as 3, 2, 1.
            stream.Write(vector.z());
            stream.Write(vector.y());
            stream.Write(vector.x());
        }

        Vector3 ReadReversed(FieldReader& reader)
        {
            // The reads go into locals because each Read consumes the stream, and the evaluation
            // order of arguments inside a constructor call is unspecified.
            const auto z = reader.Read<float>();
            const auto y = reader.Read<float>();
            const auto x = reader.Read<float>();
            return Vector3(x, y, z);
        }

        void WriteQuaternion(RakNet::BitStream& stream, const Eigen::Quaternionf& angle)
        {
            // Written w first, unlike Eigen's x, y, z, w storage, and ReadQuaternion reads w first
            // to match.
            stream.Write(angle.w());
            stream.Write(angle.x());
            stream.Write(angle.y());
            stream.Write(angle.z());
        }

        Eigen::Quaternionf ReadQuaternion(FieldReader& reader)
        {
            const auto w = reader.Read<float>();
            const auto x = reader.Read<float>();
            const auto y = reader.Read<float>();
            const auto z = reader.Read<float>();
            // Eigen's four-float constructor also takes w first, so the values pass straight
            // through.
            return Eigen::Quaternionf(w, x, y, z);
        }

        void WriteVector(RakNet::BitStream& stream, const Vector3& vector)
        {
            stream.Write(vector.x());
            stream.Write(vector.y());
            stream.Write(vector.z());
        }

        Vector3 ReadVector(FieldReader& reader)
        {
            const auto x = reader.Read<float>();
            const auto y = reader.Read<float>();
            const auto z = reader.Read<float>();
            return Vector3(x, y, z);
        }
    }

    // u32 id.
    bool EntityIdPacket::Serialize(RakNet::BitStream& stream) const
    {
        stream.Write(id);
        return true;
    }

    bool EntityIdPacket::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        id = reader.Read<uint32_t>();
        // Both despawn packets use this body unchanged and only add an Rpc id.
        return !reader.Exhausted();
    }

    // u64 network id; u32 id; position and activation box, each as f32 z, y,
    // x; u8 type; text (u16 length, padding, bytes); bits despawn on enter,
    // create trigger, create checkpoint, create indicator.
    bool CheckpointSpawnPacket::Serialize(RakNet::BitStream& stream) const
    {
        stream.Write(networkId);
        stream.Write(info.id);
        WriteReversed(stream, info.position);
        WriteReversed(stream, info.activationBox);
        stream.Write(info.type);
        // An unset text is written as an empty one, so the wire cannot tell the two apart.
        WriteText(stream, info.text.value_or(std::string()));
        // The four flags go out as single bits after the text, in the same order Deserialize reads
        // them.
        stream.Write(info.despawnOnEnter);
        stream.Write(info.createTrigger);
        stream.Write(info.createCheckpoint);
        stream.Write(info.createIndicator);
        return true;
    }

    bool CheckpointSpawnPacket::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        networkId = reader.Read<RakNet::NetworkID>();
        info.id = reader.Read<uint32_t>();
        info.position = ReadReversed(reader);
        info.activationBox = ReadReversed(reader);
        info.type = reader.Read<uint8_t>();
        info.text = reader.ReadText();
        info.despawnOnEnter = reader.ReadBit();
        info.createTrigger = reader.ReadBit();
        info.createCheckpoint = reader.ReadBit();
        info.createIndicator = reader.ReadBit();
        return !reader.Exhausted();
    }

    // u64 network id; u32 id; f32 x, y, z; f32 w, x, y, z; model and
    // collision as texts; bit fixed.
    bool StaticObjectSpawnPacket::Serialize(RakNet::BitStream& stream) const
    {
        // Unlike the checkpoint, the position here is written in x, y, z order.
        stream.Write(networkId);
        stream.Write(info.id);
        WriteVector(stream, info.position);
        WriteQuaternion(stream, info.angle);
        // Model is written before collision, and Deserialize reads them in that same order.
        WriteText(stream, info.model);
        WriteText(stream, info.collision);
        stream.Write(info.fixed);
        return true;
    }

    bool StaticObjectSpawnPacket::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        networkId = reader.Read<RakNet::NetworkID>();
        info.id = reader.Read<uint32_t>();
        info.position = ReadVector(reader);
        info.angle = ReadQuaternion(reader);
        info.model = reader.ReadText();
        info.collision = reader.ReadText();
        info.fixed = reader.ReadBit();
        return !reader.Exhausted();
    }

    // f32 x, y, z; f32 w, x, y, z.
    bool StaticObjectTransformPacket::Serialize(RakNet::BitStream& stream) const
    {
        // Only position and rotation are written; nothing in the body names the object.
        WriteVector(stream, position);
        WriteQuaternion(stream, angle);
        return true;
    }

    bool StaticObjectTransformPacket::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        position = ReadVector(reader);
        angle = ReadQuaternion(reader);
        return !reader.Exhausted();
    }
}
