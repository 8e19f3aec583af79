#include "net/packets/SyncPackets.h"

#include "net/packets/WireFormat.h"

#include <algorithm>

namespace vesk::packets
{
    // u32 vehicle id; u8 seat; transform; f32 vehicle health; keys;
    // 1 bit relay list present, then u8 count and count times
    // (u8 tag, f32 d, f32 a, f32 b, f32 c); u16 player health as a fraction.
    void VehicleSyncBody::Write(RakNet::BitStream& stream) const
    {
        stream.Write(vehicleId);
        stream.Write(seat);
        transform.Write(stream);
        stream.Write(vehicleHealth);
        keys.Write(stream);

        stream.Write(relayList.has_value());
        if (relayList)
        {
            // Only a list read from a message is ever relayed, so it fits its
            // count byte; anything longer is cut rather than miscounted.
            const auto count = static_cast<std::uint8_t>(std::min<std::size_t>(relayList->size(), 255));
            stream.Write(count);
            for (std::size_t i = 0; i < count; ++i)
            {
                const RelayRecord& record = (*relayList)[i];
                stream.Write(record.tag);
                stream.Write(record.d);
                stream.Write(record.a);
                stream.Write(record.b);
                stream.Write(record.c);
            }
        }

        WriteFraction(stream, playerHealth);
    }

    void VehicleSyncBody::Read(FieldReader& reader)
    {
        vehicleId = reader.Read<std::uint32_t>();
        seat = reader.Read<std::uint8_t>();
        transform.Read(reader);
        vehicleHealth = reader.Read<float>();
        keys.Read(reader);

        if (reader.ReadBit())
        {
            // A count larger than the records sent still yields count records;
            // those past the end stay cleared. The byte caps the allocation.
            const auto count = reader.Read<std::uint8_t>();
            std::vector<RelayRecord> records(count);
            for (RelayRecord& record : records)
            {
                record.tag = reader.Read<std::uint8_t>();
                record.d = reader.Read<float>();
                record.a = reader.Read<float>();
                record.b = reader.Read<float>();
                record.c = reader.Read<float>();
            }
            relayList = std::move(records);
        }

        playerHealth = ReadFraction(reader);
    }

    // transform; 1 bit parachuting; f32 health; keys; aim; weapon; animation;
    // 1 bit client patch.
    void OnFootSyncBody::Write(RakNet::BitStream& stream) const
    {
        transform.Write(stream);
        stream.Write(parachuting);
        stream.Write(health);
        keys.Write(stream);
        aim.Write(stream);
        weapon.Write(stream);
        animation.Write(stream);
        stream.Write(clientPatch);
    }

    void OnFootSyncBody::Read(FieldReader& reader)
    {
        transform.Read(reader);
        parachuting = reader.ReadBit();
        health = reader.Read<float>();
        keys.Read(reader);
        aim.Read(reader);
        weapon.Read(reader);
        animation.Read(reader);
        clientPatch = reader.ReadBit();
    }

    // u32 vehicle id; u8 seat; transform; u16 health as a fraction.
    void PassengerSyncBody::Write(RakNet::BitStream& stream) const
    {
        stream.Write(vehicleId);
        stream.Write(seat);
        transform.Write(stream);
        WriteFraction(stream, health);
    }

    void PassengerSyncBody::Read(FieldReader& reader)
    {
        vehicleId = reader.Read<std::uint32_t>();
        seat = reader.Read<std::uint8_t>();
        transform.Read(reader);
        health = ReadFraction(reader);
    }

    // u32 vehicle id; u8 seat; transform; aim; keys; u16 health as a fraction.
    void MountedGunSyncBody::Write(RakNet::BitStream& stream) const
    {
        stream.Write(vehicleId);
        stream.Write(seat);
        transform.Write(stream);
        aim.Write(stream);
        keys.Write(stream);
        WriteFraction(stream, health);
    }

    void MountedGunSyncBody::Read(FieldReader& reader)
    {
        vehicleId = reader.Read<std::uint32_t>();
        seat = reader.Read<std::uint8_t>();
        transform.Read(reader);
        aim.Read(reader);
        keys.Read(reader);
        health = ReadFraction(reader);
    }

    // u32 vehicle id; u8 seat; transform; f32 health; keys; aim; weapon;
    // animation.
    void StuntPosSyncBody::Write(RakNet::BitStream& stream) const
    {
        stream.Write(vehicleId);
        stream.Write(seat);
        transform.Write(stream);
        stream.Write(health);
        keys.Write(stream);
        aim.Write(stream);
        weapon.Write(stream);
        animation.Write(stream);
    }

    void StuntPosSyncBody::Read(FieldReader& reader)
    {
        vehicleId = reader.Read<std::uint32_t>();
        seat = reader.Read<std::uint8_t>();
        transform.Read(reader);
        health = reader.Read<float>();
        keys.Read(reader);
        aim.Read(reader);
        weapon.Read(reader);
        animation.Read(reader);
    }

    // u8 message id; u32 player id when hasPlayerId; body.
    template <std::uint8_t Id, class Body>
    bool SyncPacket<Id, Body>::Serialize(RakNet::BitStream& stream) const
    {
        stream.Write(static_cast<std::uint8_t>(Id));
        if (hasPlayerId)
            stream.Write(playerId);
        body.Write(stream);
        return true;
    }

    template <std::uint8_t Id, class Body>
    bool SyncPacket<Id, Body>::Deserialize(RakNet::BitStream& stream)
    {
        FieldReader reader(stream);
        if (!idAlreadyRead)
            reader.Read<std::uint8_t>();
        if (hasPlayerId)
            playerId = reader.Read<std::uint32_t>();
        body.Read(reader);
        return !reader.Exhausted();
    }

    template class SyncPacket<VehicleSyncId, VehicleSyncBody>;
    template class SyncPacket<OnFootSyncId, OnFootSyncBody>;
    template class SyncPacket<PassengerSyncId, PassengerSyncBody>;
    template class SyncPacket<MountedGunSyncId, MountedGunSyncBody>;
    template class SyncPacket<StuntPositionSyncId, StuntPosSyncBody>;
}
