#pragma once

#include "net/packets/Packet.h"
#include "shared/Vector.h"

#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <optional>

namespace vesk::packets
{
    class FieldReader;

    // Each component reads and writes its own form through Write and Read, so
    // a sync packet can read its components through one FieldReader and learn
    // whether the message ran out; Serialize and Deserialize wrap them for use
    // on their own.

    // Where a character is and how it moves. Every part is optional: a
    // presence bit, then the part when the bit is 1.
    class TransformComponent : public Packet
    {
    public:
        struct Camera
        {
            Vector3 position = Vector3::Zero();
            // While set, the player is streamed from its camera position.
            bool streaming = false;
        };

        std::optional<Vector3> position;
        std::optional<Camera> camera;
        std::optional<Eigen::Quaternionf> rotation;
        std::optional<Vector3> linearVelocity;
        std::optional<Vector3> angularVelocity;

        void Write(RakNet::BitStream& stream) const;
        void Read(FieldReader& reader);

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };

    // The client's key values, indexed 0 to 254; only non-zero values travel.
    class KeyComponent : public Packet
    {
    public:
        static constexpr std::size_t KeyCount = 255;

        std::array<std::uint16_t, KeyCount> values{};

        void Write(RakNet::BitStream& stream) const;
        // Sets the entries it reads and leaves the others as they were.
        void Read(FieldReader& reader);

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };

    // What the player aims at: up to three target ids, and the offset from
    // the target's position (the aim position itself when no target is set).
    class AimComponent : public Packet
    {
    public:
        std::optional<std::uint32_t> playerId;
        std::optional<std::uint32_t> vehicleId;
        std::optional<std::uint32_t> staticObjectId;
        Vector3 offset = Vector3::Zero();

        void Write(RakNet::BitStream& stream) const;
        void Read(FieldReader& reader);

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };

    class WeaponComponent : public Packet
    {
    public:
        std::optional<std::uint8_t> slot;
        std::optional<std::uint16_t> weaponId;
        std::optional<std::uint16_t> clipAmmo;
        std::optional<std::uint16_t> reserveAmmo;

        void Write(RakNet::BitStream& stream) const;
        void Read(FieldReader& reader);

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };

    // Two values only the clients understand; kept as raw 32-bit words so
    // they are relayed bit for bit.
    class AnimationComponent : public Packet
    {
    public:
        std::array<std::uint32_t, 2> values{};

        void Write(RakNet::BitStream& stream) const;
        void Read(FieldReader& reader);

        bool Serialize(RakNet::BitStream& stream) const override;
        bool Deserialize(RakNet::BitStream& stream) override;
    };
}
