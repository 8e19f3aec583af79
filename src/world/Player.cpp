/*
 * Implements the server's player entity: it builds a player from its services and the config,
 * derives its colour from its name, sends it and other clients the spawn, despawn, transform,
 * world and weather messages, and keeps the value store's wire form. The receive loop calls an
 * Apply*Sync method, which stores the client's record, updates the player's fields, fires
 * PlayerStateChange and sets m_pendingSync. The update pass then has SerializePendingSync fill
 * m_syncCache once, calls BuildUpdate for each receiver and clears the pending sync with
 * ClearPendingSync. Each network or script step is skipped when the services, peer, net game or
 * script manager is absent.
 */
#include "world/Player.h"
#include "world/UpdatePass.h"

#include "core/ConfigManager.h"
#include "core/Logging.h"
#include "shared/Printable.h"
#include "net/RPC3.h"
#include "net/RpcIds.h"
#include "net/packets/AgentSpawnPacket.h"
#include "net/packets/WireFormat.h"
#include "scripting/EventIds.h"
#include "scripting/ScriptManager.h"
#include "shared/Fnv1a32.h"
#include "shared/NaNCheck.h"
#include "shared/Prefetch.h"
#include "shared/Timer.h"
#include "world/PlayerServices.h"
#include "world/Vehicle.h"
#include "world/World.h"

#include "RakPeerInterface.h"

#include <cstring>

namespace vesk::entities
{
    namespace
    {
        // The FNV-1a basis for names, and one step of a multiplicative generator, which
        // ColourFromName uses to pick a colour.
        constexpr uint32_t ColourHashBasis = 0x013A7FBF;
        constexpr uint32_t LcgModulus = 2147483647;
        constexpr uint32_t LcgMultiplier = 48271;

        // Value store tags, those of the script value encoding.
        constexpr uint8_t NumberTag = 0;
        constexpr uint8_t BooleanTag = 1;
        constexpr uint8_t TextTag = 2;
        constexpr uint8_t RemovedTag = 13;
    }

    // Used when there is no config, or when the config gives no Player SpawnPosition.
    const Vector3 Player::DefaultSpawnPosition(-6550.0f, 209.0f, -3290.0f);

    Player::Player(PlayerServices* services, const RakNet::RakNetGUID& guid, const SteamID& steamId,
        const std::string& name)
        : PlayerRpcs(this), m_services(services), m_guid(guid), m_name(name), m_steamId(steamId),
          m_colour(ColourFromName(name))
    {
        // Without services there is no config, so every setting below keeps its default.
        ConfigManager* config = services ? services->GetConfig() : nullptr;

        const float distance = config
            ? config->GetValue<float>("Streamer", "StreamDistance", DefaultStreamDistance, DefaultStreamDistance)
            : DefaultStreamDistance;
        SetStreamDistance(distance);
        SetEnabled(true);

        if (shared::NetworkableObject* netGame = services ? services->GetNetGame() : nullptr)
            SetRpc(netGame->GetRpc());
        // Set after the RPC handle is taken, so the handlers registered through PlayerRpcs answer
        // for this player.
        SetParent(static_cast<PlayerRpcs*>(this));

        if (config)
            m_spawnPosition = config->GetValue<Vector3>("Player", "SpawnPosition", DefaultSpawnPosition,
                DefaultSpawnPosition);

        // The address is looked up only when a peer exists; otherwise m_ip stays empty.
        if (RakNet::RakPeerInterface* peer = services ? services->GetPeer() : nullptr)
            m_ip = peer->GetSystemAddressFromGuid(guid).ToString(false);
    }

    Player::~Player() = default;

    Colour Player::ColourFromName(const std::string& name)
    {
        // Depends only on the name's bytes, so the same name hashes the same on every run.
        const uint32_t hash = util::Fnv1a32(name, ColourHashBasis);
        // For example, a hash of 1000 gives a hue of 1000 % 360 = 280.
        const uint32_t hue = hash % 360;

        // A seed of 0 would keep the generator at 0, so it is moved to 1.
        uint32_t seed = hash % LcgModulus;
        if (seed == 0)
            seed = 1;
        // Widened to 64 bits: a seed near the modulus times 48271 does not fit in 32 bits.
        const auto next = static_cast<uint32_t>((uint64_t(seed) * LcgMultiplier) % LcgModulus);
        // next lies between 1 and the modulus minus 1, so next - 1 is never negative, and the
        // saturation never falls below 0.5.
        const float saturation = static_cast<float>(next - 1) * 4.656612873077393e-10f * 0.25f + 0.5f;

        Colour colour = Colour::FromHSV(hue, saturation, 0.95f);
        // Opaque whatever FromHSV gives.
        colour.a = 255;
        return colour;
    }

    std::shared_ptr<Player> Player::GetSharedPtr()
    {
        // A reference of this very type is kept: the update pass asks for
        // every player in every receiver's message, and a cast of the base's
        // reference costs two more changes of the shared count each time.
        if (auto self = m_self.lock())
            return self;
        // The weak reference comes from StreamableObject's base. The cast holds because the object
        // is a Player. m_self is weak, so it never keeps the player alive.
        auto self = std::static_pointer_cast<Player>(shared_from_this());
        m_self = self;
        return self;
    }

    RakNet::RakNetGUID Player::GetGuid()
    {
        // Without a peer the slot cannot be looked up, and the stored GUID is returned as it is.
        RakNet::RakPeerInterface* peer = m_services ? m_services->GetPeer() : nullptr;
        if (m_guid.systemIndex == RakNet::UNASSIGNED_PLAYER_INDEX && peer != nullptr)
        {
            // The slot found is written into m_guid, so later calls skip the scan. While the GUID
            // is in no slot, every call scans again.
            for (unsigned int slot = 0; slot < peer->GetMaximumNumberOfPeers(); ++slot)
            {
                if (peer->GetGUIDFromIndex(slot) == m_guid)
                {
                    m_guid.systemIndex = static_cast<RakNet::SystemIndex>(slot);
                    break;
                }
            }
        }
        if (m_guid == RakNet::UNASSIGNED_RAKNET_GUID)
            VLOG(warning) << util::Printable(m_name) << "(" << GetId() << ") has invalid raknet guid";
        return m_guid;
    }

    int Player::GetPing()
    {
        RakNet::RakPeerInterface* peer = m_services ? m_services->GetPeer() : nullptr;
        // Without a peer there is no measurement, and the result is -1.
        return peer ? peer->GetLastPing(GetGuid()) : -1;
    }

    void Player::StreamIn(const std::shared_ptr<StreamableObject>& viewer)
    {
        // A null viewer, or one that is not a player, gets nothing.
        if (viewer && viewer->GetObjectType() == ObjectType::Player)
            SendAgentSpawn(static_cast<Player&>(*viewer).GetGuid());
    }

    void Player::StreamOut(const std::shared_ptr<StreamableObject>& viewer)
    {
        if (viewer && viewer->GetObjectType() == ObjectType::Player)
            SendAgentDespawn(static_cast<Player&>(*viewer).GetGuid());
    }

    void Player::SendAgentSpawn(const RakNet::RakNetGUID& guid)
    {
        packets::AgentSpawnPacket packet;
        packet.modelId = m_modelId;
        packet.position = m_position;
        // Only a player sitting in a vehicle sends a vehicle id and a seat; otherwise the packet
        // keeps its defaults for them.
        if (m_state == PlayerStates::InVehicle || m_state == PlayerStates::InVehiclePassenger)
        {
            packet.vehicleId = m_vehicleId;
            packet.seat = m_seat;
        }

        // Every field by its bits, so a cached message is the one the packet
        // would write: -0 and 0 differ, a NaN matches itself.
        SpawnKey key;
        key.modelId = packet.modelId;
        std::memcpy(&key.x, &packet.position.x(), sizeof(float));
        std::memcpy(&key.y, &packet.position.y(), sizeof(float));
        std::memcpy(&key.z, &packet.position.z(), sizeof(float));
        key.vehicleId = packet.vehicleId;
        // Bit 8 tells a seat apart from no seat: seat 0 gives 0x100, no seat gives 0, so the two
        // keys never match each other.
        key.seat = packet.seat ? 0x100u | *packet.seat : 0u;
        // bits is 0 before the first spawn and after a message grew too large, and then the cache
        // is rebuilt.
        if (m_spawnCache.bits == 0 || !(m_spawnCache.key == key))
        {
            RakNet::BitStream stream;
            packet.Serialize(stream);
            const unsigned int size = stream.GetNumberOfBytesUsed();
            // Above the 24 bytes the cache holds.
            if (size > m_spawnCache.bytes.size())
            {
                // A form grown past the room kept: sent whole, uncached.
                m_spawnCache.bits = 0;
                SendRpcStream(packets::AgentSpawnPacket::Rpc, stream, guid);
                return;
            }
            // The key is stored only together with the bytes it describes, so a hit always sends
            // the message built for that key.
            m_spawnCache.key = key;
            std::memcpy(m_spawnCache.bytes.data(), stream.GetData(), size);
            m_spawnCache.bits = stream.GetNumberOfBitsUsed();
        }
        // Read in place, never written: the library does not copy or free it.
        RakNet::BitStream stream(m_spawnCache.bytes.data(), static_cast<unsigned int>(m_spawnCache.bytes.size()), false);
        // The write offset sets the length of the message: exactly the cached bits are sent, not
        // the whole array.
        stream.SetWriteOffset(m_spawnCache.bits);
        SendRpcStream(packets::AgentSpawnPacket::Rpc, stream, guid);
    }

    void Player::PrefetchSpawn() const
    {
        // From m_state to the last byte of m_spawnCache, by the order of the fields in Player.h.
        // Reordering those fields changes what is fetched.
        const auto* first = reinterpret_cast<const char*>(&m_state);
        const auto* last = reinterpret_cast<const char*>(&m_spawnCache + 1) - 1;
        for (const char* line = first; line < last; line += 64)
            Prefetch(line);
        // Covers the last line when the span is not a whole number of 64-byte steps.
        Prefetch(last);
    }

    void Player::SendAgentDespawn(const RakNet::RakNetGUID& guid)
    {
        // No arguments: the frame's network id says who goes.
        SendRpc(rpcs::AgentDespawnRpc, guid);
    }

    void Player::SetWorld(const std::weak_ptr<World>& world)
    {
        auto target = world.lock();
        if (!target)
            return;
        // The event below may call SetWorld again; the guard turns that into an error and does not
        // recurse.
        if (m_worldEventGuard)
            throw std::runtime_error("Player:SetWorld cannot be used inside the PlayerWorldChange event!");

        m_worldEventGuard = true;
        try
        {
            ScriptManager* scripts = m_services ? m_services->GetScripts() : nullptr;
            // The event fires before the world changes, so handlers still see the old world
            // through GetWorld.
            if (auto current = GetWorld().lock(); current && scripts)
            {
                scripts->FireEvent(events::PlayerWorldChange, EventArguments{
                    {"new_world", std::weak_ptr<World>(target)},
                    {"old_world", std::weak_ptr<World>(current)},
                    {"player", std::weak_ptr<StreamableObject>(shared_from_this())},
                });
            }

            StreamableObject::SetWorld(target);

            if (shared::NetworkableObject* netGame = m_services ? m_services->GetNetGame() : nullptr)
            {
                // u32 player id; u32 world id.
                RakNet::BitStream stream;
                stream.Write(GetId());
                stream.Write(target->GetId());
                netGame->BroadcastRpc(rpcs::PlayerWorldRpc, stream);
            }
        }
        catch (...)
        {
            // Cleared before rethrowing, so a handler that throws does not block later world
            // changes.
            m_worldEventGuard = false;
            throw;
        }
        m_worldEventGuard = false;
    }

    // The client takes the severity as a u32: the float is truncated toward
    // zero, saturating at the ends (NaN and negatives give 0) where a plain
    // conversion would be undefined.
    void Player::SetWeatherSeverity(float weatherSeverity)
    {
        m_weatherSeverity = weatherSeverity;
        shared::NetworkableObject* netGame = m_services ? m_services->GetNetGame() : nullptr;
        if (netGame == nullptr)
            return;
        uint32_t wire = 0;
        // For example, 3.9 sends 3 and 5e9 sends 0xFFFFFFFF. A NaN fails both tests and sends 0.
        if (weatherSeverity >= 4294967296.0f)
            wire = 0xFFFFFFFFu;
        else if (weatherSeverity > 0.0f)
            wire = static_cast<uint32_t>(weatherSeverity);
        RakNet::BitStream arguments;
        arguments.Write(wire);
        netGame->SendRpcStream(rpcs::WeatherSeverityRpc, arguments, GetGuid());
    }

    void Player::Authenticate()
    {
        if (!m_authenticated)
        {
            if (ScriptManager* scripts = m_services ? m_services->GetScripts() : nullptr)
                scripts->FireEvent(events::PlayerAuthenticate, "player", shared_from_this());
        }
        // Set after the event, so a handler that throws leaves the player unauthenticated, and the
        // event fires again on the next call.
        m_authenticated = true;
    }

    void Player::OnRemove()
    {
        // The vehicle's occupants are left before the scripts hear of the removal.
        LeaveOccupants();
        if (ScriptManager* scripts = m_services ? m_services->GetScripts() : nullptr)
        {
            scripts->FireEvent(events::EntityDespawn, "entity", shared_from_this());
            scripts->FireEvent(events::EntityRemove, "entity", shared_from_this());
        }
    }

    void Player::SetState(PlayerStates state)
    {
        if (state != m_state)
        {
            // The event fires before m_state changes, so handlers reading GetState still see the
            // old state, as old_state does.
            if (ScriptManager* scripts = m_services ? m_services->GetScripts() : nullptr)
            {
                scripts->FireEvent(events::PlayerStateChange, EventArguments{
                    {"player", std::weak_ptr<StreamableObject>(shared_from_this())},
                    {"new_state", static_cast<double>(state)},
                    {"old_state", static_cast<double>(m_state)},
                });
            }
        }
        m_state = state;
    }

    void Player::ClearPendingSync()
    {
        m_pendingSync = SyncKind::None;
        // With the cache empty, the next SerializeRecord writes the next pending sync again.
        m_syncCache.clear();
    }

    // key (u16 length, padding, bytes); then u8 tag and the value: f64 for a
    // number, one bit for a boolean, a text like the key; tag 13 alone for a
    // removed key.
    void Player::WriteValue(RakNet::BitStream& stream, const std::string& key, bool removed) const
    {
        packets::WriteText(stream, key);
        auto found = m_values.find(key);
        if (found == m_values.end())
        {
            // A key neither held nor removed gets only its text, and no tag.
            if (removed)
                stream.Write(RemovedTag);
            return;
        }
        const PlayerValue& value = found->second.value;
        if (const bool* flag = std::get_if<bool>(&value))
        {
            stream.Write(BooleanTag);
            stream.Write(*flag);
        }
        else if (const double* number = std::get_if<double>(&value))
        {
            stream.Write(NumberTag);
            stream.Write(*number);
        }
        else
        {
            stream.Write(TextTag);
            packets::WriteText(stream, std::get<std::string>(value));
        }
    }

    // u32 player id; u32 entry count; the entries in key order.
    bool Player::WriteValues(RakNet::BitStream& stream) const
    {
        // The entries are counted first, because the count goes before them on the wire.
        uint32_t count = 0;
        for (const auto& entry : m_values)
            count += entry.second.networked ? 1 : 0;
        // Nothing is written, not even the id, when no value is networked.
        if (count == 0)
            return false;
        stream.Write(GetId());
        stream.Write(count);
        // m_values is a std::map, so the entries go out in key order.
        for (const auto& entry : m_values)
        {
            if (entry.second.networked)
                WriteValue(stream, entry.first, false);
        }
        return true;
    }
}

namespace vesk::entities
{
    // Sent unreliable sequenced: a late update never overtakes a newer one and
    // nothing is resent.
    void Player::BuildUpdate(UpdatePass& pass, RakNet::BitStream& update)
    {
        // Empties the scratch stream but keeps its buffer for the next receiver.
        update.Reset();
        // A count of 0 means no entry for this receiver, and nothing is sent.
        if (pass.Write(*this, update) == 0)
            return;
        // Sent on channel 0 to this player's connection alone; the false turns broadcast off.
        if (RakNet::RakPeerInterface* peer = m_services ? m_services->GetPeer() : nullptr)
            peer->Send(&update, HIGH_PRIORITY, UNRELIABLE_SEQUENCED, 0, GetGuid(), false);
    }

    bool Player::SerializePendingSync()
    {
        // Each kind has its own serialiser; only None returns false.
        switch (m_pendingSync)
        {
        case SyncKind::Vehicle:
            SerializeVehicleSync();
            return true;
        case SyncKind::OnFoot:
            SerializeOnFootSync();
            return true;
        case SyncKind::Passenger:
            SerializePassengerSync();
            return true;
        case SyncKind::MountedGun:
            SerializeMountedGunSync();
            return true;
        case SyncKind::StuntPos:
            SerializeStuntPosSync();
            return true;
        case SyncKind::None:
            break;
        }
        return false;
    }

    template <class Packet, class Body>
    void Player::SerializeRecord(const Body& record)
    {
        // Already written for this pending sync: each receiver's update reuses one copy until
        // ClearPendingSync empties it.
        if (!m_syncCache.empty())
            return;
        Packet packet;
        packet.body = record;
        packet.hasPlayerId = true;
        packet.playerId = GetId();
        // Other clients never learn where a player's camera is.
        packet.body.transform.camera.reset();
        RakNet::BitStream stream;
        packet.Serialize(stream);
        const uint8_t* data = stream.GetData();
        // BITS_TO_BYTES rounds up, so the last byte may be only partly used.
        m_syncCache.assign(data, data + BITS_TO_BYTES(stream.GetNumberOfBitsUsed()));
    }

    void Player::SerializeVehicleSync()
    {
        SerializeRecord<packets::VehicleSync>(m_lastVehicleSync);
    }

    void Player::SerializeOnFootSync()
    {
        SerializeRecord<packets::OnFootSyncPacket>(m_lastOnFootSync);
    }

    // Built from the current fields: no passenger record is stored.
    void Player::SerializePassengerSync()
    {
        // Passenger positions are not relayed: only the vehicle, the seat and
        // the health.
        packets::PassengerSyncBody body;
        body.vehicleId = m_vehicleId;
        body.seat = m_seat;
        body.health = m_health;
        SerializeRecord<packets::PassengerSync>(body);
    }

    void Player::SerializeMountedGunSync()
    {
        SerializeRecord<packets::MountedGunSync>(m_lastMountedGunSync);
    }

    void Player::SerializeStuntPosSync()
    {
        SerializeRecord<packets::StuntPosSyncPacket>(m_lastStuntPosSync);
    }
}

namespace vesk::entities
{
    namespace
    {
        // Stored as the equipped slot when a sync names no slot.
        constexpr uint8_t NoEquippedSlot = 5;
    }

    void Player::ApplyTransform(const packets::TransformComponent& transform)
    {
        // Only the parts the client sent overwrite the stored ones; the others keep their last
        // values.
        if (transform.position)
            m_position = *transform.position;
        if (transform.camera)
        {
            m_cameraPosition = transform.camera->position;
            m_cameraStreaming = transform.camera->streaming;
        }
        else
        {
            // Without a camera part the player is streamed from its own position again.
            m_cameraStreaming = false;
        }
        if (transform.rotation)
            m_rotation = *transform.rotation;
        if (transform.linearVelocity)
            m_linearVelocity = *transform.linearVelocity;
    }

    void Player::ApplyOnFootSync(const packets::OnFootSyncBody& body)
    {
        m_lastOnFootSync = body;
        // An on-foot sync means the player has left any vehicle, so the occupants are left and the
        // vehicle id is cleared.
        LeaveOccupants();
        m_vehicleId = InvalidId;

        ApplyTransform(body.transform);
        m_parachuting = body.parachuting;
        m_health = body.health;
        ApplyWeaponComponent(body.weapon);

        // For example, a join (m_dead starts true) or a death followed by a sync with health 100
        // runs OnSpawn once. m_dead is cleared only afterwards, so OnSpawn still sees the player
        // as dead.
        if (m_health <= 0.0f)
        {
            m_dead = true;
        }
        else if (m_dead)
        {
            OnSpawn();
            m_dead = false;
        }

        // The client reported a forbidden patch.
        if (body.clientPatch)
        {
            // The notice, then the connection closes; the player is removed
            // when the disconnection comes back through the receive loop.
            shared::NetworkableObject* netGame = m_services ? m_services->GetNetGame() : nullptr;
            RakNet::RakPeerInterface* peer = m_services ? m_services->GetPeer() : nullptr;
            if (netGame && peer)
            {
                RakNet::BitStream stream;
                packets::WriteText(stream, "Please disable dravpatch.");
                const RakNet::RakNetGUID guid = GetGuid();
                netGame->SendRpcStream(rpcs::TextMessageRpc, stream, guid);
                peer->CloseConnection(guid, true, 0, LOW_PRIORITY);
            }
        }

        // Set after every field, so PlayerStateChange handlers see the new position and health.
        SetState(PlayerStates::OnFoot);
        m_pendingSync = SyncKind::OnFoot;
    }

    void Player::ApplyPassengerSync(const packets::PassengerSyncBody& body)
    {
        // The vehicle id and the seat come straight from the client.
        m_vehicleId = body.vehicleId;
        // A part the client left out is not taken: only the position and the
        // camera of a passenger count.
        if (body.transform.position)
            m_position = *body.transform.position;
        if (body.transform.camera)
        {
            m_cameraPosition = body.transform.camera->position;
            m_cameraStreaming = body.transform.camera->streaming;
        }
        else
        {
            m_cameraStreaming = false;
        }
        m_health = body.health;
        m_seat = body.seat;

        SetState(PlayerStates::InVehiclePassenger);
        m_pendingSync = SyncKind::Passenger;
    }

    void Player::ApplyMountedGunSync(const packets::MountedGunSyncBody& body)
    {
        m_lastMountedGunSync = body;
        // m_vehicleId is not taken from this sync: the vehicle marked is the one the player holds
        // already.
        ApplyTransform(body.transform);
        // A gunner keeps the vehicle in use as a driver would.
        if (auto vehicle = FindVehicle(m_vehicleId))
            vehicle->MarkSynced(Timer::Now());
        SetState(PlayerStates::InMountedGun);
        m_pendingSync = SyncKind::MountedGun;
    }

    void Player::ApplyStuntPosSync(const packets::StuntPosSyncBody& body)
    {
        m_lastStuntPosSync = body;
        // The weapon part is applied here as in an on-foot sync, but the vehicle is left alone.
        ApplyTransform(body.transform);
        ApplyWeaponComponent(body.weapon);
        SetState(PlayerStates::StuntPos);
        m_pendingSync = SyncKind::StuntPos;
    }

    void Player::ApplyWeaponComponent(const packets::WeaponComponent& weapon)
    {
        // A sync without a slot only sets the equipped slot to NoEquippedSlot.
        m_equippedSlot = weapon.slot ? *weapon.slot : NoEquippedSlot;
        if (!weapon.slot)
            return;
        // Weapons enter the inventory only when a script gives them.
        auto found = m_inventory.find(*weapon.slot);
        if (found == m_inventory.end())
            return;
        if (weapon.weaponId)
            found->second.id = static_cast<uint8_t>(*weapon.weaponId);
        if (weapon.clipAmmo)
            found->second.clipAmmo = *weapon.clipAmmo;
        if (weapon.reserveAmmo)
            found->second.reserveAmmo = *weapon.reserveAmmo;
    }

    void Player::OnSpawn()
    {
        ScriptManager* scripts = m_services ? m_services->GetScripts() : nullptr;
        // A handler returning false keeps the player where it is. Without scripts the player
        // always goes to the spawn position.
        const bool allowed = scripts ? scripts->FireEvent(events::PlayerSpawn, "player", shared_from_this()) : true;
        if (allowed)
        {
            m_position = m_spawnPosition;
            // Sent with the rotation the player already has.
            SendTransform(m_position, m_rotation);
        }
        // EntitySpawn fires whether or not PlayerSpawn allowed the move.
        if (scripts)
            scripts->FireEvent(events::EntitySpawn, "entity", shared_from_this());
    }

    // Position as a compressed vector (f32 length, then the direction as three
    // u16 fractions unless the length is below 1e-5); rotation in the network
    // library's normalised-quaternion form, a script's parts beyond 1 clamped.
    void Player::SendTransform(const Vector3& position, const Eigen::Quaternionf& rotation)
    {
        // Both checks run before anything is sent.
        ThrowIfNaN4(position.x(), position.y(), position.z(), 0.0f);
        ThrowIfNaN4(rotation.w(), rotation.x(), rotation.y(), rotation.z());

        shared::NetworkableObject* netGame = m_services ? m_services->GetNetGame() : nullptr;
        if (netGame == nullptr)
            return;
        RakNet::BitStream stream;
        packets::WriteCompressedVector(stream, position);
        packets::WriteNormalisedQuaternion(stream, rotation);
        netGame->SendRpcStream(rpcs::PlayerTransformRpc, stream, GetGuid());
    }
}
