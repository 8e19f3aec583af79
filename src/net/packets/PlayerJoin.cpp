/*
 * Encodes the player join and quit announcements. Join carries the player id, network id, platform
 * id, a length-capped compressed name and an ARGB colour; quit carries only the player id.
 */
#include "net/packets/PlayerJoin.h"

#include "net/packets/WireFormat.h"

namespace vesk::packets
{
    namespace
    {
        Colour ColourFromArgb(uint32_t argb)
        {
            // Passes bits 16 to 23, 8 to 15, 0 to 7 and then 24 to 31 as the four Colour
            // arguments, and each cast keeps only the low byte of its shift. For example,
            // 0x80FF2010 gives 0xFF, 0x20, 0x10, 0x80.
            return Colour(static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8),
                static_cast<uint8_t>(argb), static_cast<uint8_t>(argb >> 24));
        }
    }

    // u32 player id; u64 network id; u64 platform id; compressed name (at most
    // 20 bytes); u32 colour as ARGB.
    bool PlayerJoin::Serialize(RakNet::BitStream& stream) const
    {
        stream.Write(id);
        stream.Write(networkId);
        stream.Write(steamId.GetId());
        // Deserialize reads the name with the same MaxNameLength cap, so both sides agree on the
        // limit.
        WriteCompressedString(stream, name, MaxNameLength);
        stream.Write(colour.ToArgb());
        return true;
    }

    bool PlayerJoin::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        id = reader.Read<uint32_t>();
        networkId = reader.Read<RakNet::NetworkID>();
        steamId = SteamID(reader.Read<uint64_t>());
        name = reader.ReadCompressedString(MaxNameLength);
        colour = ColourFromArgb(reader.Read<uint32_t>());
        // Exhausted is checked once after all reads, so a cut message returns false with some
        // fields already overwritten.
        return !reader.Exhausted();
    }

    // u32 player id.
    bool PlayerQuit::Serialize(RakNet::BitStream& stream) const
    {
        stream.Write(id);
        return true;
    }

    bool PlayerQuit::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        id = reader.Read<uint32_t>();
        // A missing id makes this return false.
        return !reader.Exhausted();
    }
}
