/*
 * Encodes a player spawn as fixed fields followed by three presence bits, each guarding one
 * optional value, and decodes the same layout back.
 */
#include "net/packets/AgentSpawnPacket.h"

#include "net/packets/WireFormat.h"

#include "BitStream.h"

namespace vesk::packets
{
    // u32 model id; f32 x, y, z; bit vehicle present [u32 vehicle id]; bit seat
    // present [u8 seat]; bit extra present [u8 extra].
    bool AgentSpawnPacket::Serialize(RakNet::BitStream& stream) const
    {
        stream.Write(modelId);
        stream.Write(position.x());
        stream.Write(position.y());
        stream.Write(position.z());

        // Presence is derived from the NoVehicle value rather than an optional, so a vehicle id of
        // 0xFFFFFFFF is never written.
        const bool inVehicle = vehicleId != NoVehicle;
        stream.Write(inVehicle);
        if (inVehicle)
            stream.Write(vehicleId);
        stream.Write(seat.has_value());
        if (seat)
            stream.Write(*seat);
        stream.Write(extra.has_value());
        if (extra)
            stream.Write(*extra);
        return true;
    }

    bool AgentSpawnPacket::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        modelId = reader.Read<uint32_t>();
        const float x = reader.Read<float>();
        const float y = reader.Read<float>();
        const float z = reader.Read<float>();
        position = Vector3(x, y, z);

        // A clear bit restores NoVehicle. seat and extra are reset first so a reused packet keeps
        // no value from an earlier decode.
        vehicleId = reader.ReadBit() ? reader.Read<uint32_t>() : NoVehicle;
        seat.reset();
        if (reader.ReadBit())
            seat = reader.Read<uint8_t>();
        extra.reset();
        if (reader.ReadBit())
            extra = reader.Read<uint8_t>();
        // Exhausted is checked only once, after all reads, so a truncated message leaves whatever
        // the reader returned in the fields but returns false.
        return !reader.Exhausted();
    }
}
