/*
 * Runs one script-placed vehicle on the server. Tick drives its unoccupied and death timers, which
 * respawn or remove it. Driver and gunner syncs come in through ApplyDriverSync, OnSync and
 * MarkSynced, which store the state and stamps those timers read. StreamIn and StreamOut send the
 * spawn and delete RPCs, and the spawn message is rebuilt only when one of its fields has changed.
 * Each setter sends its RPC to the current viewers and then stores the value; a NaN check throws
 * before either step. Respawn goes back to the creation settings and sends the vehicle again,
 * while Remove fires the removal events and hands the vehicle to its manager.
 */
#include "world/Vehicle.h"

#include "core/ConfigManager.h"
#include "core/Logging.h"
#include "net/RpcIds.h"
#include "net/packets/SyncPackets.h"
#include "net/packets/WireFormat.h"
#include "scripting/EventIds.h"
#include "shared/NaNCheck.h"
#include "shared/Timer.h"
#include "shared/VehicleTables.h"
#include "world/EntityCommon.h"
#include "world/Grid.h"
#include "world/Player.h"
#include "world/PlayerServices.h"
#include "world/VehicleManager.h"

#include "BitStream.h"

#include <array>
#include <cstring>
#include <random>

namespace vesk::entities
{
    namespace
    {
        // The clock counts 100-ns ticks, so one second is 10,000,000 ticks.
        constexpr double TicksPerSecond = 10000000.0;

        double SecondsBetween(int64_t from, int64_t to)
        {
            // For example, from 0 to 450,000,000 ticks gives 45.0 seconds. A reading earlier than
            // from gives a negative value, which never reaches a timer.
            return static_cast<double>(to - from) / TicksPerSecond;
        }

        // One generator for every vehicle, with a fixed seed, so each process start draws the same
        // sequence of colours.
        std::mt19937& ColourGenerator()
        {
            // Seeded once, on first use, with the standard default seed.
            static std::mt19937 generator(5489u);
            return generator;
        }

        // An integer in [0, 360]: one 32-bit draw divided by the bucket size,
        // drawn again while it lands past the end.
        uint32_t DrawHue(std::mt19937& generator)
        {
            constexpr uint32_t Range = 361;
            constexpr uint32_t Top = 0xFFFFFFFFu;
            // Top is 4,294,967,295, and Top % 361 is 119, so Bucket is 11,897,416. The +1 applies
            // only when Top + 1 divides exactly by Range, in which case no draw is ever rejected.
            constexpr uint32_t Bucket = Top / Range + (Top % Range == Range - 1 ? 1 : 0);
            uint32_t hue = 0;
            do
                hue = static_cast<uint32_t>(generator()) / Bucket;
            while (hue > Range - 1);
            return hue;
        }

        // A float in [low, high), in single precision, drawn again while it
        // rounds up to high.
        float DrawFloat(std::mt19937& generator, float low, float high)
        {
            // Scale is 2^-32. A draw near the top, such as 4,294,967,295, converts to
            // 4,294,967,296.0f, which gives a factor of exactly 1.0. The value is then high, and
            // the loop draws again.
            constexpr float Scale = 1.0f / 4294967296.0f;
            float value = high;
            do
                value = low + (high - low) * (static_cast<float>(generator()) * Scale);
            while (!(value < high));
            return value;
        }
    }

    template <class Visit>
    void Vehicle::VisitOccupants(Visit&& visit)
    {
        // std::set::erase returns the next iterator, so dropping an expired entry does not break
        // the walk. owner_less still orders an expired weak_ptr by its control block, so the entry
        // can be found and erased.
        for (auto it = m_occupants.begin(); it != m_occupants.end();)
        {
            auto occupant = it->lock();
            if (!occupant)
            {
                it = m_occupants.erase(it);
                VLOG(info) << "Hackishly updated occupant list!";
                continue;
            }
            visit(*occupant);
            ++it;
        }
    }

    // Every field a spawn message carries, by its bits, so that a kept
    // message is the one the packet would write: -0 and 0 differ, a NaN
    // matches itself. The template and decal never change.
    struct Vehicle::SpawnCache
    {
        using Fields = std::array<uint32_t, 21>;
        // Player id, model id and seat of each occupant, in the set's order.
        using Occupants = std::vector<std::array<uint32_t, 3>>;

        // The 21 fields are the two halves of the network id, the model, nine velocity and
        // position floats, four quaternion coefficients, health, mass, invulnerable and the two
        // tones, in the order SendSpawn fills them.
        Fields fields{};
        Occupants occupants;
        // Filled for each send, kept when it matches.
        Occupants current;
        std::vector<uint8_t> bytes;
        // The exact bit length of the message. bytes rounds up to whole bytes, so this is what
        // restores the stream's true end.
        uint32_t bits = 0;
    };

    // m_deathTime is initialised from m_lastSyncTime. This is valid only because m_lastSyncTime is
    // declared before it.
    Vehicle::Vehicle(PlayerServices* services, VehicleManager* owner, const packets::VehicleCreateInfo& info)
        : VehicleRpcs(this), m_services(services), m_owner(owner), m_creation(info), m_modelId(info.modelId),
          m_position(info.position), m_angle(info.angle), m_linearVelocity(info.linearVelocity),
          m_angularVelocity(info.angularVelocity), m_health(info.health), m_mass(info.mass),
          m_invulnerable(info.invulnerable), m_lastSyncTime(Timer::Now()), m_deathTime(m_lastSyncTime)
    {
        // The creation settings keep what a respawn returns to; the occupants
        // of a spawn packet are no setting.
        m_creation.occupants.clear();
        // The initialiser list leaves the tones unset. SetColors is what stores them.
        SetEnabled(true);
        SetStreamDistance(ConfiguredStreamDistance(services));
        if (shared::NetworkableObject* netGame = services ? services->GetNetGame() : nullptr)
            SetRpc(netGame->GetRpc());
        SetParent(static_cast<VehicleRpcs*>(this));
        SetColors(info.tone1, info.tone2);

        // Without a config both timers stay Never and both remove flags stay false, so Tick never
        // acts.
        if (ConfigManager* config = services ? services->GetConfig() : nullptr)
        {
            m_deathRespawnTime = config->GetValue<uint32_t>("Vehicle", "DeathRespawnTime", 10, Never);
            m_unoccupiedRespawnTime = config->GetValue<uint32_t>("Vehicle", "UnoccupiedRespawnTime", 45, Never);
            m_deathRemove = config->GetValue<bool>("Vehicle", "DeathRemove", false, false);
            m_unoccupiedRemove = config->GetValue<bool>("Vehicle", "UnoccupiedRemove", false, false);
        }
    }

    Vehicle::~Vehicle() = default;

    void Vehicle::StreamIn(const std::shared_ptr<StreamableObject>& viewer)
    {
        // Only player viewers get the spawn, and only while the vehicle is enabled.
        if (Player* player = AsPlayer(viewer); player && GetEnabled())
            SendSpawn(player->GetGuid());
    }

    void Vehicle::StreamOut(const std::shared_ptr<StreamableObject>& viewer)
    {
        if (Player* player = AsPlayer(viewer))
            SendDelete(player->GetGuid());
    }

    void Vehicle::Tick()
    {
        Tick(Timer::Now());
    }

    void Vehicle::Tick(int64_t now)
    {
        // The unoccupied timer starts only after a first sync. Respawn clears m_syncedOnce, so a
        // vehicle left alone is respawned once, not on every tick. With 45 seconds and a last sync
        // at 100 s, the respawn happens on the first tick at or after 145 s.
        if (m_syncedOnce && m_occupants.empty() && m_unoccupiedRespawnTime != Never &&
            SecondsBetween(m_lastSyncTime, now) >= static_cast<double>(m_unoccupiedRespawnTime))
        {
            if (m_unoccupiedRemove)
            {
                Remove();
                // After Remove the vehicle is pending removal, so the death check is skipped for
                // this tick.
                return;
            }
            Respawn();
            m_lastSyncTime = now;
        }

        // An unoccupied respawn earlier in this tick has already cleared m_destroyed, so this
        // check cannot respawn the vehicle a second time. With 10 seconds and a death stamp at 100
        // s, the vehicle respawns at 110 s or later.
        if (m_deathRespawnTime != Never && m_destroyed &&
            SecondsBetween(m_deathTime, now) >= static_cast<double>(m_deathRespawnTime))
        {
            if (m_deathRemove)
            {
                Remove();
                return;
            }
            Respawn();
            m_deathTime = now;
        }
    }

    void Vehicle::OnSync(float health)
    {
        OnSync(health, Timer::Now());
    }

    void Vehicle::OnSync(float health, int64_t now)
    {
        MarkSynced(now);
        // A NaN health compares false: not destroyed.
        if (health <= DestroyedHealth)
        {
            m_destroyed = true;
            m_deathTime = now;
        }
        else
        {
            m_destroyed = false;
        }
    }

    void Vehicle::MarkSynced(int64_t now)
    {
        m_lastSyncTime = now;
        m_syncedOnce = true;
    }

    void Vehicle::ApplyDriverSync(const packets::VehicleSyncBody& body)
    {
        // A part the client left out keeps the vehicle's value.
        const packets::TransformComponent& transform = body.transform;
        // Each transform part is optional. Health is always taken.
        if (transform.position)
            m_position = *transform.position;
        if (transform.rotation)
            m_angle = *transform.rotation;
        if (transform.linearVelocity)
            m_linearVelocity = *transform.linearVelocity;
        if (transform.angularVelocity)
            m_angularVelocity = *transform.angularVelocity;
        m_health = body.vehicleHealth;
        OnSync(body.vehicleHealth);
    }

    void Vehicle::Respawn()
    {
        m_modelId = m_creation.modelId;
        m_position = m_creation.position;
        m_angle = m_creation.angle;
        m_linearVelocity = m_creation.linearVelocity;
        m_angularVelocity = m_creation.angularVelocity;
        m_health = m_creation.health;

        // Requires the vehicle to be owned by a shared_ptr already; otherwise shared_from_this
        // throws std::bad_weak_ptr.
        const auto self = shared_from_this();
        // A vehicle with no cell, which is the state the manager's removal leaves it in, is not
        // put back into the grid.
        if (Grid* grid = m_services ? m_services->GetGrid() : nullptr; grid && !GetCell().expired())
            grid->Move(self, m_position);
        FireEntityEvent(m_services, events::EntityDespawn, self);
        // A copy: sending the spawn may drop occupants, never viewers, but
        // the set is not walked while anything is sent.
        const ObjectRefSet viewers = GetStreamedTo();
        for (const auto& weakViewer : viewers)
        {
            const auto viewer = weakViewer.lock();
            if (Player* player = AsPlayer(viewer))
            {
                const RakNet::RakNetGUID guid = player->GetGuid();
                // The delete comes first, so each client drops the old vehicle before it builds
                // the respawned one. The spawn cache is rebuilt here because the fields differ
                // from the last message.
                SendDelete(guid);
                SendSpawn(guid);
            }
        }
        FireEntityEvent(m_services, events::EntitySpawn, self);
        // Both flags are cleared only after the events, so the timers start afresh from the
        // creation state.
        m_syncedOnce = false;
        m_destroyed = false;
    }

    void Vehicle::Remove()
    {
        // Once: a vehicle removed already waits for the next tick to go.
        if (m_pendingRemoval)
            return;
        const auto self = shared_from_this();
        FireRemovalEvents(m_services, self);
        // Without a manager only the events fire, and the vehicle stays.
        if (m_owner)
            m_owner->Remove(GetId());
    }

    std::vector<std::weak_ptr<Player>> Vehicle::EjectAllOccupants()
    {
        std::vector<std::weak_ptr<Player>> ejected;
        for (const auto& weakOccupant : m_occupants)
        {
            // Only occupants whose LeaveVehicle succeeded are returned. Expired ones and those
            // that refused are still dropped when the set is cleared.
            if (auto occupant = weakOccupant.lock(); occupant && occupant->LeaveVehicle(GetId()))
                ejected.push_back(occupant);
        }
        m_occupants.clear();
        return ejected;
    }

    std::shared_ptr<Player> Vehicle::GetDriver() const
    {
        // The set is ordered by control block, not by seat, so "first" means first in that order.
        for (const auto& weakOccupant : m_occupants)
        {
            auto occupant = weakOccupant.lock();
            if (occupant && occupant->GetState() == PlayerStates::InVehicle)
                return occupant;
        }
        return nullptr;
    }

    std::vector<std::shared_ptr<Player>> Vehicle::GetOccupants() const
    {
        std::vector<std::shared_ptr<Player>> occupants;
        for (const auto& weakOccupant : m_occupants)
        {
            auto occupant = weakOccupant.lock();
            if (occupant && occupant->InVehicle() && occupant->GetState() != PlayerStates::StuntPos)
                occupants.push_back(occupant);
        }
        return occupants;
    }

    packets::SpawnVehicle Vehicle::MakeSpawnPacket()
    {
        packets::SpawnVehicle packet;
        packet.networkId = GetNetworkID();
        packets::VehicleCreateInfo& info = packet.info;
        info.id = GetId();
        info.modelId = m_modelId;
        info.position = m_position;
        info.angle = m_angle;
        info.linearVelocity = m_linearVelocity;
        info.angularVelocity = m_angularVelocity;
        info.health = m_health;
        info.mass = m_mass;
        info.invulnerable = m_invulnerable;
        info.tone1 = m_tone1;
        info.tone2 = m_tone2;
        info.templateName = m_creation.templateName;
        info.decal = m_creation.decal;
        VisitOccupants([&info](const Player& occupant) {
            info.occupants[occupant.GetId()] = {occupant.GetId(), occupant.GetModelId(), occupant.GetSeat()};
        });
        return packet;
    }

    void Vehicle::SendSpawn(const RakNet::RakNetGUID& guid)
    {
        shared::NetworkableObject* netGame = m_services ? m_services->GetNetGame() : nullptr;
        if (!netGame)
            return;
        // Allocated on the first send only. A vehicle nobody ever sees carries no cache.
        if (!m_spawnCache)
            m_spawnCache = std::make_unique<SpawnCache>();
        SpawnCache& cache = *m_spawnCache;

        SpawnCache::Fields fields{};
        std::size_t at = 0;
        // Floats are copied by their bits, so -0 and 0 differ and a NaN equals itself only when
        // its bits match.
        const auto bitsOf = [&fields, &at](float value) { std::memcpy(&fields[at++], &value, sizeof(float)); };
        const uint64_t networkId = GetNetworkID();
        // The 64-bit network id is split into its low and high 32 bits.
        fields[at++] = static_cast<uint32_t>(networkId);
        fields[at++] = static_cast<uint32_t>(networkId >> 32);
        fields[at++] = m_modelId;
        for (const Vector3* vector : {&m_position, &m_linearVelocity, &m_angularVelocity})
        {
            for (int i = 0; i < 3; ++i)
                bitsOf((*vector)[i]);
        }
        for (int i = 0; i < 4; ++i)
            bitsOf(m_angle.coeffs()[i]);
        bitsOf(m_health);
        bitsOf(m_mass);
        fields[at++] = m_invulnerable ? 1u : 0u;
        fields[at++] = m_tone1.ToArgb();
        fields[at++] = m_tone2.ToArgb();

        cache.current.clear();
        VisitOccupants([&cache](const Player& occupant) {
            cache.current.push_back({occupant.GetId(), occupant.GetModelId(), occupant.GetSeat()});
        });

        // Empty bytes means no message has been built yet. Otherwise any changed field, or any
        // change in occupant, model or seat, or in their order, rebuilds the message.
        if (cache.bytes.empty() || fields != cache.fields || cache.current != cache.occupants)
        {
            RakNet::BitStream stream;
            MakeSpawnPacket().Serialize(stream);
            cache.fields = fields;
            // The swap keeps the new occupant list. The old vector becomes current and is cleared
            // on the next send, which reuses its storage.
            cache.occupants.swap(cache.current);
            cache.bytes.assign(stream.GetData(), stream.GetData() + stream.GetNumberOfBytesUsed());
            cache.bits = static_cast<uint32_t>(stream.GetNumberOfBitsUsed());
        }
        // Read in place, never written: the library does not copy or free it.
        RakNet::BitStream stream(cache.bytes.data(), static_cast<unsigned int>(cache.bytes.size()), false);
        // Without this the stream would end at the byte boundary and carry up to seven padding
        // bits more than the packet wrote.
        stream.SetWriteOffset(cache.bits);
        netGame->SendRpcStream(packets::SpawnVehicle::Rpc, stream, guid);
    }

    void Vehicle::SendDelete(const RakNet::RakNetGUID& guid)
    {
        shared::NetworkableObject* netGame = m_services ? m_services->GetNetGame() : nullptr;
        if (!netGame)
            return;
        packets::DeleteVehiclePacket packet;
        packet.id = GetId();
        RakNet::BitStream stream;
        packet.Serialize(stream);
        netGame->SendRpcStream(packets::DeleteVehiclePacket::Rpc, stream, guid);
    }

    void Vehicle::SendToViewers(uint32_t rpcId, RakNet::BitStream& arguments)
    {
        entities::SendToViewers(*this, *this, rpcId, arguments);
    }

    // u32 tone1, u32 tone2, each as ARGB.
    void Vehicle::SetColors(const Colour& tone1, const Colour& tone2)
    {
        RakNet::BitStream stream;
        stream.Write(tone1.ToArgb());
        stream.Write(tone2.ToArgb());
        SendToViewers(rpcs::VehicleColoursRpc, stream);
        m_tone1 = tone1;
        m_tone2 = tone2;
    }

    // f32 health.
    void Vehicle::SetHealth(float health)
    {
        // SendFloat throws on a NaN before anything is sent, so m_health keeps its old value.
        SendFloat(rpcs::VehicleHealthRpc, health);
        m_health = health;
    }

    // f32 mass.
    void Vehicle::SetMass(float mass)
    {
        SendFloat(rpcs::VehicleMassRpc, mass);
        m_mass = mass;
    }

    void Vehicle::SendFloat(uint32_t rpcId, float value)
    {
        // Throws before the stream is built, so no viewer gets the value.
        ThrowIfNaN(value);
        RakNet::BitStream stream;
        stream.Write(value);
        SendToViewers(rpcId, stream);
    }

    // One bit.
    void Vehicle::SetInvulnerable(bool invulnerable)
    {
        RakNet::BitStream stream;
        stream.Write(invulnerable);
        SendToViewers(rpcs::VehicleInvulnerableRpc, stream);
        m_invulnerable = invulnerable;
    }

    // Compressed vectors; the stored velocities follow with the next sync.
    void Vehicle::SetLinearVelocity(const Vector3& velocity)
    {
        SendVector(rpcs::VehicleLinearVelocityRpc, velocity);
    }

    void Vehicle::SetAngularVelocity(const Vector3& velocity)
    {
        SendVector(rpcs::VehicleAngularVelocityRpc, velocity);
    }

    void Vehicle::SendVector(uint32_t rpcId, const Vector3& vector)
    {
        // The fourth argument only fills the four-value check.
        ThrowIfNaN4(vector.x(), vector.y(), vector.z(), 0.0f);
        RakNet::BitStream stream;
        packets::WriteCompressedVector(stream, vector);
        SendToViewers(rpcId, stream);
    }

    // Position as a compressed vector, angle as a normalised quaternion;
    // nothing is stored.
    void Vehicle::SetTransform(const Vector3& position, const Eigen::Quaternionf& angle)
    {
        ThrowIfNaN4(position.x(), position.y(), position.z(), 0.0f);
        ThrowIfNaN4(angle.w(), angle.x(), angle.y(), angle.z());
        RakNet::BitStream stream;
        packets::WriteCompressedVector(stream, position);
        packets::WriteNormalisedQuaternion(stream, angle);
        SendToViewers(rpcs::VehicleTransformRpc, stream);
    }

    void Vehicle::SetPosition(const Vector3& position)
    {
        // Sends the new position with the current angle. A NaN throws here, before m_position or
        // the grid change.
        SetTransform(position, m_angle);
        m_position = position;
        // Players near the new place find it only in its new cell.
        if (Grid* grid = m_services ? m_services->GetGrid() : nullptr; grid && !GetCell().expired())
            grid->Move(shared_from_this(), m_position);
    }

    void Vehicle::SetAngle(const Eigen::Quaternionf& angle)
    {
        // Sends the current position with the new angle. A NaN throws here, before m_angle
        // changes.
        SetTransform(m_position, angle);
        m_angle = angle;
    }

    std::string Vehicle::GetName() const
    {
        // A model id past the table falls back to entry 0.
        return m_modelId < content::VehicleModelCount ? content::VehicleModelNames[m_modelId]
                                                      : content::VehicleModelNames[0];
    }

    EulerRotation Vehicle::GetAngle() const
    {
        return NormalisedAngle(m_angle);
    }

    std::string Vehicle::GetNameByModelId(uint8_t modelId)
    {
        // The uint8_t id limits the index to 255 before the bounds check.
        return content::VehicleModelNames[modelId < content::VehicleModelCount ? modelId : 0];
    }

    int32_t Vehicle::GetMassByModelId(uint8_t modelId)
    {
        return content::VehicleModelMasses[modelId < content::VehicleModelCount ? modelId : 0];
    }

    std::pair<Colour, Colour> Vehicle::RandomColours()
    {
        std::mt19937& generator = ColourGenerator();
        // The order of the draws is fixed. With the fixed seed, changing it changes every
        // vehicle's colours.
        const uint32_t hue = DrawHue(generator);
        const float value = DrawFloat(generator, 0.4f, 0.7f);
        const float saturation = DrawFloat(generator, 0.25f, 1.0f);
        const float offset = DrawFloat(generator, -0.08f, 0.08f);
        // Both tones share hue and saturation. Value is in [0.4, 0.7), and the second tone's value
        // shifts by up to ±0.08, so it lies in roughly [0.32, 0.78).
        return {Colour::FromHSV(hue, saturation, value), Colour::FromHSV(hue, saturation, value + offset)};
    }
}
