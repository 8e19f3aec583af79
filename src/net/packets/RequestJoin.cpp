#include "net/packets/RequestJoin.h"

#include "net/packets/WireFormat.h"

#include <algorithm>

namespace vesk::packets
{
    // u32 version; u64 platform id; compressed name (at most 20 bytes);
    // u32 ticket length, and when not 0: padding to a byte boundary and the
    // ticket bytes; f32 position x, y, z. Clients may add more after it.
    bool RequestJoin::Serialize(RakNet::BitStream& stream) const
    {
        stream.Write(version);
        stream.Write(steamId.GetId());
        WriteCompressedString(stream, name, MaxNameLength);
        const std::uint32_t length = std::min<std::uint32_t>(ticketLength, TicketCapacity);
        stream.Write(length);
        if (length != 0)
        {
            stream.AlignWriteToByteBoundary();
            stream.WriteAlignedBytes(ticket.data(), length);
        }
        stream.Write(position.x());
        stream.Write(position.y());
        stream.Write(position.z());
        return true;
    }

    bool RequestJoin::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);

        const auto readVersion = reader.Read<std::int32_t>();
        if (reader.Exhausted())
            return false;
        version = readVersion;

        const auto id = reader.Read<std::uint64_t>();
        if (reader.Exhausted())
            return false;
        steamId = SteamID(id);

        const std::string readName = reader.ReadCompressedString(MaxNameLength);
        if (reader.Exhausted())
            return false;
        name = readName;

        const auto length = reader.Read<std::uint32_t>();
        if (reader.Exhausted())
            return false;
        if (length > TicketCapacity)
        {
            ticketTooLong = true;
            // Step over it so the position can still be read.
            if (!reader.SkipAlignedBytes(length))
                return false;
        }
        else if (length != 0)
        {
            if (!reader.ReadAlignedBytes(ticket.data(), length))
                return false;
            ticketLength = length;
        }

        const auto x = reader.Read<float>();
        const auto y = reader.Read<float>();
        const auto z = reader.Read<float>();
        position = Vector3(x, y, z);
        return !reader.Exhausted();
    }
}
