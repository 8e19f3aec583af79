#pragma once

#include "net/NetworkableObject.h"
#include "net/packets/VehiclePackets.h"
#include "shared/Colour.h"
#include "shared/EulerRotation.h"
#include "shared/Vector.h"
#include "world/StreamableObject.h"
#include "world/UniqueId.h"
#include "world/VehicleRpcs.h"

#include "RakNetTypes.h"

#include <Eigen/Geometry>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct lua_State;

namespace vesk
{
    class PlayerServices;
    class VehicleManager;

    namespace packets
    {
        struct VehicleSyncBody;
    }
}

namespace vesk::entities
{
    class Player;

    // A drivable vehicle placed by a script. Its driver's client is the
    // authority on its movement; the server runs its respawn and removal
    // timers, sends it to the players near it and forwards script changes.
    class Vehicle : public shared::NetworkableObject,
                    public StreamableObject,
                    public UniqueId<Vehicle>,
                    public VehicleRpcs
    {
    public:
        // Seconds that mean "never" for the two timers.
        static constexpr uint32_t Never = 0xFFFFFFFF;
        // A sync reporting this health or less destroys the vehicle.
        static constexpr float DestroyedHealth = 0.2f;

        using OccupantSet = std::set<std::weak_ptr<Player>, std::owner_less<std::weak_ptr<Player>>>;

        // Throws "Ran out of entity ids" when the id pool is exhausted. The
        // manager's Create checks the create info for NaNs first.
        Vehicle(PlayerServices* services, VehicleManager* owner, const packets::VehicleCreateInfo& info);
        ~Vehicle() override;

        void StreamIn(const std::shared_ptr<StreamableObject>& viewer) override;
        void StreamOut(const std::shared_ptr<StreamableObject>& viewer) override;
        ObjectType GetObjectType() const override { return ObjectType::Vehicle; }

        // The unoccupied and death timers, at a clock reading in 100-ns ticks.
        void Tick();
        void Tick(int64_t now);
        // After the driver's sync was copied in: the stamps, and destroyed
        // when the health is at most 0.2.
        void OnSync(float health);
        void OnSync(float health, int64_t now);
        // The stamps of a mounted gunner's sync: the vehicle is in use.
        void MarkSynced(int64_t now);

        // Back to the creation settings, sent again to the players that have
        // it, between EntityDespawn and EntitySpawn.
        void Respawn();
        // EntityDespawn, EntityRemove, then the manager's removal.
        void Remove();

        void AddOccupant(const std::shared_ptr<Player>& player) { m_occupants.insert(player); }
        void RemoveOccupant(const std::shared_ptr<Player>& player) { m_occupants.erase(player); }
        void RemoveOccupant(const std::weak_ptr<Player>& player) { m_occupants.erase(player); }
        // Each occupant leaves it (Player::LeaveVehicle) and the set is
        // emptied; no script runs. Gives the players that let go of it, whose
        // state is still to be settled (Player::SettleOutOfVehicle).
        std::vector<std::weak_ptr<Player>> EjectAllOccupants();
        const OccupantSet& GetOccupantSet() const { return m_occupants; }
        // The first occupant that is still here and drives.
        std::shared_ptr<Player> GetDriver() const;
        // The occupants still here that sit in the vehicle, not in the
        // stunt position.
        std::vector<std::shared_ptr<Player>> GetOccupants() const;

        void SendSpawn(const RakNet::RakNetGUID& guid);
        void SendDelete(const RakNet::RakNetGUID& guid);
        packets::SpawnVehicle MakeSpawnPacket();

        // Each tells the players that have the vehicle; those that store do
        // so after the NaN check. None moves the vehicle in the grid except
        // SetPosition.
        void SetColors(const Colour& tone1, const Colour& tone2);
        void SetHealth(float health);
        void SetMass(float mass);
        void SetInvulnerable(bool invulnerable);
        void SetLinearVelocity(const Vector3& velocity);
        void SetAngularVelocity(const Vector3& velocity);
        void SetTransform(const Vector3& position, const Eigen::Quaternionf& angle);
        void SetPosition(const Vector3& position);
        void SetAngle(const Eigen::Quaternionf& angle);
        void Teleport(const Vector3& position, const Eigen::Quaternionf& angle) { SetTransform(position, angle); }

        // What the driver's sync brings; the receive loop moves the vehicle
        // to its new cell afterwards.
        void ApplyDriverSync(const packets::VehicleSyncBody& body);

        uint32_t GetModelId() const { return m_modelId; }
        std::string GetName() const;
        Vector3 GetPosition() const { return m_position; }
        Eigen::Quaternionf GetRotation() const { return m_angle; }
        EulerRotation GetAngle() const;
        Vector3 GetLinearVelocity() const { return m_linearVelocity; }
        Vector3 GetAngularVelocity() const { return m_angularVelocity; }
        float GetHealth() const { return m_health; }
        float GetMass() const { return m_mass; }
        Colour GetTone1() const { return m_tone1; }
        Colour GetTone2() const { return m_tone2; }
        std::string GetTemplate() const { return m_creation.templateName.value_or(std::string()); }
        std::string GetDecal() const { return m_creation.decal.value_or(std::string()); }
        bool GetInvulnerable() const { return m_invulnerable; }
        bool IsDestroyed() const { return m_destroyed; }
        bool IsSyncedOnce() const { return m_syncedOnce; }
        uint32_t GetDeathRespawnTime() const { return m_deathRespawnTime; }
        uint32_t GetUnoccupiedRespawnTime() const { return m_unoccupiedRespawnTime; }
        bool GetDeathRemove() const { return m_deathRemove; }
        bool GetUnoccupiedRemove() const { return m_unoccupiedRemove; }
        void SetDeathRespawnTime(uint32_t seconds) { m_deathRespawnTime = seconds; }
        void SetUnoccupiedRespawnTime(uint32_t seconds) { m_unoccupiedRespawnTime = seconds; }
        void SetDeathRemove(bool remove) { m_deathRemove = remove; }
        void SetUnoccupiedRemove(bool remove) { m_unoccupiedRemove = remove; }

        bool IsPendingRemoval() const { return m_pendingRemoval; }
        void SetPendingRemoval() { m_pendingRemoval = true; }

        PlayerServices* GetServices() const { return m_services; }

        // The names and masses of the models; ids past the tables give
        // "NULL" and 0.
        static std::string GetNameByModelId(uint8_t modelId);
        static int32_t GetMassByModelId(uint8_t modelId);

        // Two paint colours from the process-wide generator.
        static std::pair<Colour, Colour> RandomColours();

        // The script class Vehicle.
        static void RegisterLua(lua_State* L);

    private:
        struct SpawnCache;

        // Calls visit with each occupant that is still here; those that left
        // are dropped from the set, which is logged.
        template <class Visit>
        void VisitOccupants(Visit&& visit);
        void SendToViewers(uint32_t rpcId, RakNet::BitStream& arguments);
        // Throw on a NaN, sending nothing.
        void SendFloat(uint32_t rpcId, float value);
        void SendVector(uint32_t rpcId, const Vector3& vector);

        PlayerServices* m_services;
        VehicleManager* m_owner;
        packets::VehicleCreateInfo m_creation;
        uint32_t m_modelId;
        Vector3 m_position;
        Eigen::Quaternionf m_angle;
        Vector3 m_linearVelocity;
        Vector3 m_angularVelocity;
        float m_health;
        Colour m_tone1;
        Colour m_tone2;
        float m_mass;
        bool m_syncedOnce = false;
        bool m_destroyed = false;
        bool m_invulnerable;
        int64_t m_lastSyncTime;
        int64_t m_deathTime;
        uint32_t m_deathRespawnTime = Never;
        uint32_t m_unoccupiedRespawnTime = Never;
        bool m_deathRemove = false;
        bool m_unoccupiedRemove = false;
        bool m_pendingRemoval = false;
        OccupantSet m_occupants;
        // The last spawn message and what it was made of: the first pass
        // over a crowd sends each vehicle to hundreds of players, and the
        // message is written again only when it would differ.
        std::unique_ptr<SpawnCache> m_spawnCache;
    };
}
