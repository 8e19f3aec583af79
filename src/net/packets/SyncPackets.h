#pragma once

#include "net/MessageIds.h"
#include "net/packets/Packet.h"
#include "net/packets/SyncComponents.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace vesk::packets
{
    // Id fields that name no object.
    constexpr std::uint32_t NoId = 0xFFFFFFFF;
    constexpr std::uint8_t NoSeat = 255;

    // The bodies are what follows the common beginning of each sync message;
    // a `Player` keeps the last body of each kind as received and relays it.

    // One record of the vehicle sync's relay list; carried between clients
    // without being interpreted.
    struct RelayRecord
    {
        std::uint8_t tag = 0;
        float a = 0.0f;
        float b = 0.0f;
        float c = 0.0f;
        float d = 0.0f;
    };

    struct VehicleSyncBody
    {
        std::uint32_t vehicleId = NoId;
        std::uint8_t seat = NoSeat;
        TransformComponent transform;
        float vehicleHealth = 0.0f;
        KeyComponent keys;
        // Absent: the message carried no list at all (not even a count).
        std::optional<std::vector<RelayRecord>> relayList;
        float playerHealth = 0.0f;

        void Write(RakNet::BitStream& stream) const;
        void Read(FieldReader& reader);
    };

    struct OnFootSyncBody
    {
        TransformComponent transform;
        bool parachuting = false;
        float health = 0.0f;
        KeyComponent keys;
        AimComponent aim;
        WeaponComponent weapon;
        AnimationComponent animation;
        bool clientPatch = false;

        void Write(RakNet::BitStream& stream) const;
        void Read(FieldReader& reader);
    };

    struct PassengerSyncBody
    {
        std::uint32_t vehicleId = NoId;
        std::uint8_t seat = NoSeat;
        TransformComponent transform;
        float health = 0.0f;

        void Write(RakNet::BitStream& stream) const;
        void Read(FieldReader& reader);
    };

    struct MountedGunSyncBody
    {
        std::uint32_t vehicleId = NoId;
        std::uint8_t seat = NoSeat;
        TransformComponent transform;
        AimComponent aim;
        KeyComponent keys;
        float health = 0.0f;

        void Write(RakNet::BitStream& stream) const;
        void Read(FieldReader& reader);
    };

    struct StuntPosSyncBody
    {
        std::uint32_t vehicleId = NoId;
        std::uint8_t seat = NoSeat;
        TransformComponent transform;
        float health = 0.0f;
        KeyComponent keys;
        AimComponent aim;
        WeaponComponent weapon;
        AnimationComponent animation;

        void Write(RakNet::BitStream& stream) const;
        void Read(FieldReader& reader);
    };

    // A sync message: u8 message id, u32 player id when hasPlayerId, then the
    // body. Clients send their own syncs without the player id; the server's
    // relayed copies carry it. Nothing in the message tells the two forms
    // apart, so the reader must be told which one it has.
    template <std::uint8_t Id, class Body>
    class SyncPacket : public Packet
    {
    public:
        static constexpr std::uint8_t Message = Id;

        bool hasPlayerId = false;
        // Set when the caller has already consumed the message id byte.
        bool idAlreadyRead = false;
        std::uint32_t playerId = NoId;
        Body body;

        bool Serialize(RakNet::BitStream& stream) const override;
        // Returns whether every field was in the message.
        bool Deserialize(RakNet::BitStream& stream) override;
    };

    extern template class SyncPacket<VehicleSyncId, VehicleSyncBody>;
    extern template class SyncPacket<OnFootSyncId, OnFootSyncBody>;
    extern template class SyncPacket<PassengerSyncId, PassengerSyncBody>;
    extern template class SyncPacket<MountedGunSyncId, MountedGunSyncBody>;
    extern template class SyncPacket<StuntPositionSyncId, StuntPosSyncBody>;

    class VehicleSync final : public SyncPacket<VehicleSyncId, VehicleSyncBody> {};
    class OnFootSyncPacket final : public SyncPacket<OnFootSyncId, OnFootSyncBody> {};
    class PassengerSync final : public SyncPacket<PassengerSyncId, PassengerSyncBody> {};
    class MountedGunSync final : public SyncPacket<MountedGunSyncId, MountedGunSyncBody> {};
    class StuntPosSyncPacket final : public SyncPacket<StuntPositionSyncId, StuntPosSyncBody> {};
}
