/*
 * Reads and writes the vehicle spawn message and the small enter-vehicle and seat arguments.
 * Template and decal names go out as a one-byte index when their table knows them, otherwise as
 * compressed text. An empty or absent name is sent as a single cleared bit. Each Deserialize reads
 * through one FieldReader and returns false when the message ran out before its last field. The
 * spawn reader rebuilds its occupant map from scratch on each call.
 */
#include "net/packets/VehiclePackets.h"

#include "net/packets/WireFormat.h"
#include "shared/VehicleTables.h"

#include "BitStream.h"

#include <algorithm>

namespace vesk::packets
{
    namespace
    {
        // The highest count the one-byte occupant count can hold; any occupants past it are not
        // written.
        constexpr std::size_t MaxOccupants = 255;

        // Bit in-table; then the index as a byte, or the text compressed.
        void WriteTableName(RakNet::BitStream& stream, const content::NameTable& table, const std::string& name)
        {
            // Holds the name's byte index when the table has the name, nullopt otherwise.
            const std::optional<uint8_t> index = table.Find(name);
            stream.Write(index.has_value());
            if (index)
                stream.Write(*index);
            else
                WriteCompressedString(stream, name);
        }

        // An index past the table names nothing: the name reads as absent.
        std::optional<std::string> ReadTableName(FieldReader& reader, const content::NameTable& table)
        {
            if (reader.ReadBit())
                return table.At(reader.Read<uint8_t>());
            // The in-table bit was 0, so the name follows as compressed text.
            return reader.ReadCompressedString();
        }

        void WriteOptionalName(RakNet::BitStream& stream, const content::NameTable& table,
            const std::optional<std::string>& name)
        {
            // An empty name counts as absent, so it reads back as nullopt rather than as an empty
            // string.
            const bool present = name && !name->empty();
            stream.Write(present);
            if (present)
                WriteTableName(stream, table, *name);
        }

        std::optional<std::string> ReadOptionalName(FieldReader& reader, const content::NameTable& table)
        {
            if (!reader.ReadBit())
                return std::nullopt;
            return ReadTableName(reader, table);
        }

        Colour ColourFromArgb(uint32_t argb)
        {
            // Splits the ARGB word by shifts: bits 16-23, 8-15 and 0-7 come first and bits 24-31
            // go last. For example, 0x80FF0000 passes 255, 0, 0, 128.
            return Colour(static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8),
                static_cast<uint8_t>(argb), static_cast<uint8_t>(argb >> 24));
        }

    }

    // u64 network id; u32 vehicle id; u32 model id; position as a compressed
    // vector; angle as a normalised quaternion; bit template present [table
    // name]; bit decal present [table name]; bit occupants present [u8 count;
    // per occupant u32 player id, u8 seat, u8 1, u32 model id]; f32 mass; f32
    // health; bit invulnerable; linear and angular velocity as compressed
    // vectors; u32 tone1 and tone2 as ARGB.
    bool SpawnVehicle::Serialize(RakNet::BitStream& stream) const
    {
        stream.Write(networkId);
        stream.Write(info.id);
        stream.Write(info.modelId);
        WriteCompressedVector(stream, info.position);
        WriteNormalisedQuaternion(stream, info.angle);
        WriteOptionalName(stream, content::TemplateTable(), info.templateName);
        WriteOptionalName(stream, content::DecalTable(), info.decal);

        // An empty map sends only this cleared bit, with no count byte.
        stream.Write(!info.occupants.empty());
        if (!info.occupants.empty())
        {
            // The count is one byte: a vehicle has far fewer seats.
            const std::size_t count = std::min(info.occupants.size(), MaxOccupants);
            stream.Write(static_cast<uint8_t>(count));
            std::size_t written = 0;
            for (const auto& [playerId, occupant] : info.occupants)
            {
                // Checks the count before incrementing, so at most count entries follow the count
                // byte. With count 255, the 256th entry sees 255 and stops.
                if (written++ == count)
                    break;
                stream.Write(playerId);
                // An unset seat is sent as 0. The byte after it (1 or 0) tells whether the seat is
                // real, which keeps seat 0 apart from no seat.
                stream.Write(occupant.seat.value_or(0));
                stream.Write(static_cast<uint8_t>(occupant.seat.has_value()));
                stream.Write(occupant.modelId);
            }
        }

        stream.Write(info.mass);
        stream.Write(info.health);
        stream.Write(info.invulnerable);
        WriteCompressedVector(stream, info.linearVelocity);
        WriteCompressedVector(stream, info.angularVelocity);
        stream.Write(info.tone1.ToArgb());
        stream.Write(info.tone2.ToArgb());
        return true;
    }

    bool SpawnVehicle::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        networkId = reader.Read<RakNet::NetworkID>();
        info.id = reader.Read<uint32_t>();
        info.modelId = reader.Read<uint32_t>();
        info.position = ReadCompressedVector(reader);
        info.angle = ReadNormalisedQuaternion(reader);
        info.templateName = ReadOptionalName(reader, content::TemplateTable());
        info.decal = ReadOptionalName(reader, content::DecalTable());

        // Cleared first, so no occupant from an earlier read survives into this one.
        info.occupants.clear();
        if (reader.ReadBit())
        {
            const auto count = reader.Read<uint8_t>();
            // Stops once the message runs out instead of looping the full count.
            for (unsigned i = 0; i < count && !reader.Exhausted(); ++i)
            {
                VehicleOccupant occupant;
                occupant.playerId = reader.Read<uint32_t>();
                const auto seat = reader.Read<uint8_t>();
                if (reader.Read<uint8_t>() != 0)
                    occupant.seat = seat;
                occupant.modelId = reader.Read<uint32_t>();
                // Keyed by player id, so a repeated id overwrites the earlier entry and the map
                // can end up with fewer than count entries.
                info.occupants[occupant.playerId] = occupant;
            }
        }

        info.mass = reader.Read<float>();
        info.health = reader.Read<float>();
        info.invulnerable = reader.ReadBit();
        info.linearVelocity = ReadCompressedVector(reader);
        info.angularVelocity = ReadCompressedVector(reader);
        info.tone1 = ColourFromArgb(reader.Read<uint32_t>());
        info.tone2 = ColourFromArgb(reader.Read<uint32_t>());
        // False when any field, up to the second tone, was missing.
        return !reader.Exhausted();
    }

    bool EnterVehicleArguments::Serialize(RakNet::BitStream& stream) const
    {
        // One bit and then a byte, with no alignment in between. The reader must take them in the
        // same order.
        stream.Write(isDriver);
        stream.Write(seat);
        return true;
    }

    bool EnterVehicleArguments::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        isDriver = reader.ReadBit();
        seat = reader.Read<uint8_t>();
        return !reader.Exhausted();
    }

    bool SeatArguments::Serialize(RakNet::BitStream& stream) const
    {
        stream.Write(seat);
        return true;
    }

    bool SeatArguments::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        seat = reader.Read<uint8_t>();
        return !reader.Exhausted();
    }
}
