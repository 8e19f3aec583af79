#pragma once

#include "net/Allowance.h"
#include "net/NetworkableObject.h"
#include "net/packets/SyncPackets.h"
#include "shared/Colour.h"
#include "shared/SteamID.h"
#include "shared/Vector.h"
#include "shared/Weapon.h"
#include "world/PlayerRpcs.h"
#include "world/PlayerStates.h"
#include "world/StreamableObject.h"
#include "world/UniqueId.h"

#include "RakNetTypes.h"

#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct lua_State;

namespace vesk
{
    class PlayerServices;
    class World;
}

namespace vesk::entities
{
    class UpdatePass;
    class Vehicle;

    // A value scripts attach to a player: a boolean, a number or a text.
    using PlayerValue = std::variant<bool, double, std::string>;

    // The server's entity for one connected client. Only the player manager
    // makes players and holds strong references to them. Weak references come
    // from StreamableObject's shared_from_this; a second
    // enable_shared_from_this base would leave both unset.
    class Player : public shared::NetworkableObject,
                   public StreamableObject,
                   public UniqueId<Player>,
                   public PlayerRpcs
    {
    public:
        static constexpr float DefaultStreamDistance = 500.0f;
        static const Vector3 DefaultSpawnPosition;

        // Throws "Ran out of entity ids" when the player id pool is exhausted.
        // Without services (tests of other parts) the defaults are used and
        // nothing is sent.
        Player(PlayerServices* services, const RakNet::RakNetGUID& guid, const SteamID& steamId = SteamID(),
            const std::string& name = std::string());
        ~Player() override;

        // The same colour for the same name, on every run and every server.
        static Colour ColourFromName(const std::string& name);

        // A viewer that is a player is sent this player's spawn or despawn;
        // other viewers get nothing.
        void StreamIn(const std::shared_ptr<StreamableObject>& viewer) override;
        void StreamOut(const std::shared_ptr<StreamableObject>& viewer) override;
        // Spawns this player on a client: its model and position, and its
        // vehicle and seat while it sits in a vehicle.
        void SendAgentSpawn(const RakNet::RakNetGUID& guid);
        // Asks for the memory SendAgentSpawn reads, for a caller that sends
        // many players' spawns and can ask a few sends ahead.
        void PrefetchSpawn() const;
        void SendAgentDespawn(const RakNet::RakNetGUID& guid);
        // Moves the player to another world and tells every client. A world
        // that is gone is ignored; the world change event fires only for a
        // player that was in a world.
        void SetWorld(const std::weak_ptr<World>& world) override;
        ObjectType GetObjectType() const override { return ObjectType::Player; }

        // The script classes Player and CollisionGroup; beside the RPC
        // handlers' registration.
        static void Register(lua_State* L);
        using PlayerRpcs::Register;

        std::shared_ptr<Player> GetSharedPtr();
        PlayerServices* GetServices() const { return m_services; }

        // The connection, its slot index looked up on first use. Every send to
        // the player goes through it.
        RakNet::RakNetGUID GetGuid();
        // The 64-bit connection id alone: the pool's key; no look-up, no log.
        uint64_t GetGuidValue() const { return m_guid.g; }

        const SteamID& GetSteamId() const { return m_steamId; }
        uint64_t GetSteamIdValue() const { return m_steamId.GetId(); }
        std::string GetName() const { return m_name; }
        // The latest ping the network peer measured, in milliseconds; -1 when
        // there is none.
        int GetPing();
        std::string GetIP() const { return m_ip; }

        bool IsFullyAuthenticated() const { return m_authenticated; }
        // Fires PlayerAuthenticate the first time only.
        void Authenticate();

        // Leaves the vehicle's occupants and fires the despawn and remove
        // events; the player manager calls it while the player is still in
        // the pool.
        void OnRemove();

        Vector3 GetPosition() const { return m_position; }
        // Places the player without telling its client: the join request's
        // position, and the tests' and benchmarks' crowds.
        void StorePosition(const Vector3& position) { m_position = position; }
        Vector3 GetCameraPosition() const { return m_cameraPosition; }
        void SetCameraPosition(const Vector3& position) { m_cameraPosition = position; }
        bool IsCameraStreaming() const { return m_cameraStreaming; }
        void SetCameraStreaming(bool cameraStreaming) { m_cameraStreaming = cameraStreaming; }
        Eigen::Quaternionf GetRotation() const { return m_rotation; }
        Vector3 GetLinearVelocity() const { return m_linearVelocity; }
        Vector3 GetSpawnPosition() const { return m_spawnPosition; }

        // Where the grid and the streamer place the player: its camera while
        // the client streams around the camera, else the player itself.
        Vector3 GetGridPosition() const { return m_cameraStreaming ? m_cameraPosition : m_position; }

        float GetWeatherSeverity() const { return m_weatherSeverity; }
        // Stores the value and tells the player's client; the world calls it
        // for each of its players.
        void SetWeatherSeverity(float weatherSeverity);

        Colour GetColour() const { return m_colour; }
        uint32_t GetMoney() const { return m_money; }
        float GetHealth() const { return m_health; }
        bool IsDead() const { return m_dead; }
        uint32_t GetModelId() const { return m_modelId; }
        bool IsParachuting() const { return m_parachuting; }
        uint32_t GetVehicleId() const { return m_vehicleId; }
        uint8_t GetSeat() const { return m_seat; }
        uint8_t GetEquippedSlot() const { return m_equippedSlot; }
        const std::map<uint8_t, Weapon>& GetInventory() const { return m_inventory; }

        PlayerStates GetState() const { return m_state; }
        // Fires PlayerStateChange when the state changes, then stores it.
        void SetState(PlayerStates state);

        // The client's syncs, called by the receive loop; the loop then moves
        // the player to its new grid cell.
        void ApplyOnFootSync(const packets::OnFootSyncBody& body);
        void ApplyPassengerSync(const packets::PassengerSyncBody& body);
        void ApplyMountedGunSync(const packets::MountedGunSyncBody& body);
        void ApplyStuntPosSync(const packets::StuntPosSyncBody& body);
        void ApplyWeaponComponent(const packets::WeaponComponent& weapon);
        // A dead player's first sync with health: PlayerSpawn (which may keep
        // the player where it is), then EntitySpawn.
        void OnSpawn();

        // A driver's sync, for a vehicle that exists; ignored unless the
        // player drives. The receive loop then moves the vehicle and the
        // player to their new cells.
        void ApplyVehicleSync(const packets::VehicleSyncBody& body);

        // The client's calls on a vehicle, with the addressed vehicle's id:
        // entering and leaving the vehicle, its mounted gun and its stunt
        // position. Each tells the players around, updates the player and
        // the vehicle's occupants and fires its event.
        void OnEnterVehicle(uint32_t vehicleId, bool isDriver, uint8_t seat);
        void OnExitVehicle();
        void OnEnterMountedGun(uint32_t vehicleId, uint8_t seat);
        void OnExitMountedGun();
        void OnEnterStuntPos(uint32_t vehicleId, uint8_t seat);
        void OnExitStuntPos();
        // The vehicle is going: the players around hear that the player left
        // it, and a player still holding it holds no vehicle and no seat.
        // True when the player let go of it: its state follows with
        // SettleOutOfVehicle once the vehicle is gone, as that runs scripts.
        bool LeaveVehicle(uint32_t vehicleId);
        // State None (PlayerStateChange, no exit event) for a player that let
        // go of its vehicle and has taken no other since.
        void SettleOutOfVehicle();
        // In, on or at the mounted gun of a vehicle that exists; the stunt
        // position does not count.
        bool InVehicle() const;
        std::weak_ptr<Vehicle> GetVehicle() const { return m_vehicle; }

        // Sends the player its position and rotation; stores nothing. Throws
        // on a NaN, sending nothing.
        void SendTransform(const Vector3& position, const Eigen::Quaternionf& rotation);
        void Teleport(const Vector3& position, const Eigen::Quaternionf& rotation) { SendTransform(position, rotation); }
        // Store one half of the transform and send both; a player in the grid
        // moves to the cell of its new position. A NaN in either half throws
        // before anything is stored or sent.
        void SetPosition(const Vector3& position);
        void SetAngle(const Eigen::Quaternionf& rotation);

        // The actions behind the script class. Refused values throw a runtime
        // error with the text scripts see, before anything changes.
        void SetHealth(float health);
        void SetModelId(int32_t modelId);
        void GiveWeapon(int32_t slot, const Weapon& weapon);
        void ClearInventory();
        // The alpha is always 255, whatever the script gave.
        void SetColor(Colour colour);
        // A negative amount counts as 0. Throws when called from inside the
        // money change event.
        void SetMoney(int32_t money);
        // To this player only; nothing for a player without a connection.
        void SendChatMessage(const std::string& text, const Colour& colour);
        // Groups 0 to 31; any other logs a warning and sends nothing.
        void EnableCollision(int32_t group);
        void DisableCollision(int32_t group);
        void EnableAutoAim(const std::weak_ptr<Player>& target) { SendAutoAim(true, target); }
        void DisableAutoAim(const std::weak_ptr<Player>& target) { SendAutoAim(false, target); }
        // Nothing when the target has left.
        void SendAutoAim(bool enable, const std::weak_ptr<Player>& target);
        // Asks the client to enter the vehicle; the client reports the entry.
        void EnterVehicle(uint32_t vehicleId, uint32_t seat);
        // The notice with the reason, then the connection closes; the player
        // goes when the disconnection comes back. Nothing for a player
        // without a connection. Ban also adds the platform id to the ban list
        // and, when the list cannot be written, throws that error once the
        // player is kicked: the ban is in force but not on disk yet.
        void Kick(const std::string& reason = std::string());
        void Ban(const std::string& reason = std::string());

        // Fires PlayerChat; false when a handler refused the line.
        bool FireChat(const std::string& text);

        // Puts a weapon into an inventory slot.
        void SetInventoryWeapon(uint8_t slot, const Weapon& weapon) { m_inventory[slot] = weapon; }

        SyncKind GetPendingSync() const { return m_pendingSync; }
        // Marks the pending sync as sent and drops its serialised copy; the
        // update pass calls it for every player it wrote.
        void ClearPendingSync();

        // The value store, shared by every module; an empty value removes the
        // key. SetValue's values stay on the server; SetNetworkValue's reach
        // every client now and every later joiner. Both fire their change
        // event after the store changed.
        void SetValue(const std::string& key, const std::optional<PlayerValue>& value);
        void SetNetworkValue(const std::string& key, const std::optional<PlayerValue>& value);
        std::optional<PlayerValue> GetValue(const std::string& key) const;
        // Appends the join-time record of the values set with
        // SetNetworkValue: u32 player id, u32 count, the entries in key order.
        // False, and nothing written, when there are none.
        bool WriteValues(RakNet::BitStream& stream) const;
        // Whether WriteValues would write anything.
        bool HasNetworkedValues() const { return m_networkedValues != 0; }
        // Appends one entry: the key, then the tag and value when the store
        // holds it, tag 13 when removed is set, else nothing more.
        void WriteValue(RakNet::BitStream& stream, const std::string& key, bool removed) const;

        // Builds this player's update message from the pass (the pending
        // syncs of the players streamed to it in its world) and sends it when
        // there is at least one entry. The message is built in scratch, which
        // is emptied first and keeps its room for the next. Throws when the
        // player has no world.
        void BuildUpdate(UpdatePass& pass, RakNet::BitStream& scratch);

        const packets::VehicleSyncBody& GetLastVehicleSync() const { return m_lastVehicleSync; }
        const packets::OnFootSyncBody& GetLastOnFootSync() const { return m_lastOnFootSync; }
        const packets::MountedGunSyncBody& GetLastMountedGunSync() const { return m_lastMountedGunSync; }
        const packets::StuntPosSyncBody& GetLastStuntPosSync() const { return m_lastStuntPosSync; }

        // What this player's client may make the server pass on to the
        // others: its chat lines, its calls on vehicle seats.
        Allowance& GetChatAllowance() { return m_chatAllowance; }
        Allowance& GetSeatCallAllowance() { return m_seatCallAllowance; }
        // What it may make the modules handle.
        Allowance& GetEventAllowance(EventMessage kind) { return m_eventAllowances[static_cast<size_t>(kind)]; }

    private:
        // Reads the pending sync and its serialised form.
        friend class UpdatePass;

        // The vehicle named by the id, when it exists.
        std::shared_ptr<Vehicle> FindVehicle(uint32_t vehicleId) const;
        // Leaves the occupants of the vehicle the player last entered.
        void LeaveOccupants();
        // One of the vehicle seat RPCs to the players this player is
        // streamed to: u32 vehicle id, then the rest.
        void SendSeatRpc(uint32_t rpcId, uint32_t vehicleId, RakNet::BitStream* rest = nullptr);
        void FireVehicleEvent(uint32_t eventId, const std::shared_ptr<Vehicle>& vehicle);

        // Takes the optional parts of a sync's transform that are present;
        // a sync without a camera part streams the player from its position
        // again.
        void ApplyTransform(const packets::TransformComponent& transform);

        // Fill the serialised-sync cache when it is empty: the stored record
        // of the kind with this player's id, without the camera part.
        void SerializeVehicleSync();
        void SerializeOnFootSync();
        void SerializePassengerSync();
        void SerializeMountedGunSync();
        void SerializeStuntPosSync();
        // The serialiser of the pending kind; false when nothing is pending.
        bool SerializePendingSync();
        template <class Packet, class Body>
        void SerializeRecord(const Body& record);

        struct StoredValue
        {
            PlayerValue value;
            // Set by SetNetworkValue, so clients may know it.
            bool networked = false;
        };

        void StoreValue(const std::string& key, const std::optional<PlayerValue>& value, bool networked);
        void FireValueChange(uint32_t eventId, const std::string& key);
        void SendKickOrBan(RakNet::BitStream& notice, const RakNet::RakNetGUID& guid);
        void SendCollisionGroup(const char* caller, uint32_t rpcId, int32_t group);

        // What the last spawn message said, and its serialised arguments: the
        // first pass over a crowd sends each player's spawn to hundreds of
        // viewers, and it is written again only when it would differ.
        // Compared field by field: a whole-array compare would read the key
        // just stored before the stores have landed, and wait for them.
        struct SpawnKey
        {
            uint32_t modelId = 0;
            uint32_t x = 0;
            uint32_t y = 0;
            uint32_t z = 0;
            uint32_t vehicleId = 0;
            uint32_t seat = 0;

            bool operator==(const SpawnKey& other) const
            {
                return modelId == other.modelId && x == other.x && y == other.y && z == other.z &&
                    vehicleId == other.vehicleId && seat == other.seat;
            }
        };
        struct SpawnCache
        {
            SpawnKey key;
            uint32_t bits = 0;
            // In place, so reading it costs no further fetch: the message
            // has at most 171 bits.
            std::array<uint8_t, 24> bytes{};
        };

        PlayerServices* m_services;
        RakNet::RakNetGUID m_guid;
        std::string m_name;
        SteamID m_steamId;
        bool m_authenticated = false;
        std::string m_ip;
        float m_weatherSeverity = 0.0f;
        uint32_t m_money = 0;
        bool m_moneyEventGuard = false;
        bool m_worldEventGuard = false;
        float m_health = 0.0f;
        bool m_dead = true;
        packets::VehicleSyncBody m_lastVehicleSync;
        packets::OnFootSyncBody m_lastOnFootSync;
        packets::MountedGunSyncBody m_lastMountedGunSync;
        packets::StuntPosSyncBody m_lastStuntPosSync;
        Allowance m_chatAllowance{ChatLimits};
        Allowance m_seatCallAllowance{SeatCallLimits};
        EventAllowances m_eventAllowances = MakeEventAllowances();
        Vector3 m_spawnPosition = DefaultSpawnPosition;
        // What the update pass reads of every player it writes, together.
        PlayerStates m_state = PlayerStates::None;
        SyncKind m_pendingSync = SyncKind::None;
        std::vector<uint8_t> m_syncCache;
        std::weak_ptr<Player> m_self;
        Vector3 m_position = Vector3::Zero();
        Vector3 m_cameraPosition = Vector3::Zero();
        bool m_cameraStreaming = false;
        // What a spawn message says, beside the position, which the streaming
        // pass reads anyway, and the state: a stream-in reads these lines of
        // a player and no others.
        uint32_t m_modelId = 51;
        uint32_t m_vehicleId = InvalidId;
        uint8_t m_seat = 0;
        SpawnCache m_spawnCache;
        Vector3 m_linearVelocity = Vector3::Zero();
        Eigen::Quaternionf m_rotation = Eigen::Quaternionf::Identity();
        bool m_parachuting = false;
        Colour m_colour;
        std::weak_ptr<Vehicle> m_vehicle;
        uint8_t m_equippedSlot = 0;
        std::map<uint8_t, Weapon> m_inventory;
        std::map<std::string, StoredValue> m_values;
        // How many of m_values are networked.
        uint32_t m_networkedValues = 0;
    };
}
