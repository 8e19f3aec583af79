#include "net/packets/InitPacket.h"

#include "net/packets/WireFormat.h"

namespace vesk::packets
{
    // u32 player id; u64 platform id; name (u16 length, padding, bytes);
    // u32 colour as ARGB; f32 time, time step, weather severity; u64 network
    // id; u32 sync rates: vehicle, on foot, passenger, mounted gun, stunt
    // position.
    bool InitPacket::Serialize(RakNet::BitStream& stream) const
    {
        stream.Write(id);
        stream.Write(steamId.GetId());
        WriteText(stream, name);
        stream.Write(colour.ToArgb());
        stream.Write(time);
        stream.Write(timeStep);
        stream.Write(weatherSeverity);
        stream.Write(networkId);
        stream.Write(vehicleSyncRate);
        stream.Write(onFootSyncRate);
        stream.Write(passengerSyncRate);
        stream.Write(mountedGunSyncRate);
        stream.Write(stuntPositionSyncRate);
        return true;
    }

    bool InitPacket::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        id = reader.Read<uint32_t>();
        steamId = SteamID(reader.Read<uint64_t>());
        name = reader.ReadText();
        const auto argb = reader.Read<uint32_t>();
        colour = Colour(static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8), static_cast<uint8_t>(argb),
            static_cast<uint8_t>(argb >> 24));
        time = reader.Read<float>();
        timeStep = reader.Read<float>();
        weatherSeverity = reader.Read<float>();
        networkId = reader.Read<RakNet::NetworkID>();
        vehicleSyncRate = reader.Read<uint32_t>();
        onFootSyncRate = reader.Read<uint32_t>();
        passengerSyncRate = reader.Read<uint32_t>();
        mountedGunSyncRate = reader.Read<uint32_t>();
        stuntPositionSyncRate = reader.Read<uint32_t>();
        return !reader.Exhausted();
    }
}
