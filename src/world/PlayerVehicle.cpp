// A player's seats in vehicles: the driver's sync and the client's calls on
// entering and leaving a vehicle, its mounted gun and its stunt position.
#include "world/Player.h"

#include "core/Logging.h"
#include "shared/Printable.h"
#include "net/RpcIds.h"
#include "scripting/EventIds.h"
#include "scripting/ScriptManager.h"
#include "world/Grid.h"
#include "world/PlayerManager.h"
#include "world/PlayerServices.h"
#include "world/Vehicle.h"
#include "world/VehicleManager.h"

#include "BitStream.h"

namespace vesk::entities
{
    // Returns null in each of these cases: no services, no vehicle manager, an id the manager no
    // longer holds (the weak pointer has expired), or a vehicle pending removal.
    std::shared_ptr<Vehicle> Player::FindVehicle(uint32_t vehicleId) const
    {
        VehicleManager* vehicles = m_services ? m_services->GetVehicles() : nullptr;
        auto vehicle = vehicles ? vehicles->GetById(vehicleId).lock() : nullptr;
        // A vehicle flagged for removal is gone for its players already.
        return vehicle && !vehicle->IsPendingRemoval() ? vehicle : nullptr;
    }

    bool Player::InVehicle() const
    {
        // The stunt position is not counted as seated here. Even in a seated state, the player
        // counts as in a vehicle only while that vehicle can still be found.
        const bool seated = m_state == PlayerStates::InVehicle || m_state == PlayerStates::InVehiclePassenger ||
            m_state == PlayerStates::InMountedGun;
        return seated && FindVehicle(m_vehicleId) != nullptr;
    }

    void Player::LeaveOccupants()
    {
        // The weak link is reset even when the vehicle is already gone, so no stale reference
        // survives.
        if (auto vehicle = m_vehicle.lock())
            vehicle->RemoveOccupant(std::weak_ptr<Player>(GetSharedPtr()));
        m_vehicle.reset();
    }

    // Builds the body as the u32 vehicle id followed by the bits of rest, if given. It sends the
    // body to the players that have this player streamed. With no grid, nothing is sent.
    void Player::SendSeatRpc(uint32_t rpcId, uint32_t vehicleId, RakNet::BitStream* rest)
    {
        Grid* grid = m_services ? m_services->GetGrid() : nullptr;
        if (!grid)
            return;
        RakNet::BitStream stream;
        stream.Write(vehicleId);
        if (rest)
            stream.Write(*rest);
        grid->SendRpcToStreamedPlayers(*this, rpcId, stream);
    }

    void Player::FireVehicleEvent(uint32_t eventId, const std::shared_ptr<Vehicle>& vehicle)
    {
        if (ScriptManager* scripts = m_services ? m_services->GetScripts() : nullptr)
        {
            scripts->FireEvent(eventId, EventArguments{
                {"player", std::weak_ptr<StreamableObject>(shared_from_this())},
                {"vehicle", std::weak_ptr<StreamableObject>(vehicle)},
            });
        }
    }

    // The exit RPC goes out for the given id whether or not it matches. For example, with
    // m_vehicleId 5, LeaveVehicle(3) tells the players around about vehicle 3, returns false and
    // changes nothing. The state is left alone here; SettleOutOfVehicle resets it afterwards.
    bool Player::LeaveVehicle(uint32_t vehicleId)
    {
        SendSeatRpc(rpcs::PlayerExitedVehicleRpc, vehicleId);
        // A player who moved on to another vehicle keeps that one.
        if (m_vehicleId != vehicleId)
            return false;
        // The id goes back to the pool: kept, it would name the next vehicle
        // made and let this player drive it.
        m_vehicleId = InvalidId;
        m_vehicle.reset();
        m_seat = packets::NoSeat;
        return true;
    }

    void Player::SettleOutOfVehicle()
    {
        // The state drops to None only once no vehicle id remains, so a player who moved on to
        // another vehicle keeps their seated state.
        if (m_vehicleId == InvalidId)
            SetState(PlayerStates::None);
    }

    void Player::ApplyVehicleSync(const packets::VehicleSyncBody& body)
    {
        // A driver moves only the vehicle it entered: the body names a vehicle
        // of the client's choosing, and any other would let one client drive
        // every vehicle on the server.
        if (m_state != PlayerStates::InVehicle || body.vehicleId != m_vehicleId)
            return;
        // The raw body is kept as the last vehicle sync even if the vehicle can no longer be
        // found.
        m_lastVehicleSync = body;
        // A part the client left out keeps the stored value.
        ApplyTransform(body.transform);
        // The driver's own position is applied first. The vehicle then takes the same body only if
        // it still exists and is not pending removal.
        if (auto vehicle = FindVehicle(body.vehicleId))
            vehicle->ApplyDriverSync(body);
        m_vehicleId = body.vehicleId;
        m_health = body.playerHealth;
        SetState(PlayerStates::InVehicle);
        // Marks a vehicle sync as pending for the next update pass.
        m_pendingSync = SyncKind::Vehicle;
    }

    // Sent on: u32 vehicle id, bit is-driver, u8 seat.
    void Player::OnEnterVehicle(uint32_t vehicleId, bool isDriver, uint8_t seat)
    {
        // A player already driving is ignored entirely, even if they ask to enter as a passenger.
        if (m_state == PlayerStates::InVehicle)
            return;
        RakNet::BitStream rest;
        rest.Write(isDriver);
        rest.Write(seat);
        // The players around are told, and the state is set, before the vehicle is looked up, so
        // both happen even when the lookup fails.
        SendSeatRpc(rpcs::PlayerEnteredVehicleRpc, vehicleId, &rest);
        SetState(isDriver ? PlayerStates::InVehicle : PlayerStates::InVehiclePassenger);

        const auto vehicle = FindVehicle(vehicleId);
        if (!vehicle)
        {
            VLOG(warning) << util::Printable(m_name) << " tried to enter a vehicle that doesn't exist!";
            return;
        }

        std::shared_ptr<Player> oldDriver;
        PlayerManager* players = m_services ? m_services->GetPlayers() : nullptr;
        if (isDriver && players)
        {
            // Looks among the other players for one driving this vehicle. The first match is
            // demoted to OnFoot, but its vehicle id and occupancy are left as they are. The search
            // runs only when a player takes the driver's seat.
            for (const auto& other : players->GetPlayers().get<PlayerManager::ById>())
            {
                if (other->GetGuidValue() != m_guid.g && other->GetState() == PlayerStates::InVehicle &&
                    other->GetVehicleId() == vehicleId)
                {
                    oldDriver = other;
                    break;
                }
            }
            if (oldDriver)
                oldDriver->SetState(PlayerStates::OnFoot);
        }

        m_vehicleId = vehicleId;
        m_vehicle = vehicle;
        m_seat = seat;
        // The vehicle holds this player as an occupant; the player holds only a weak link back to
        // it.
        vehicle->AddOccupant(GetSharedPtr());

        if (ScriptManager* scripts = m_services ? m_services->GetScripts() : nullptr)
        {
            // Stays nil when nobody was driving, so scripts receive nil for old_driver.
            EventValue oldDriverValue;
            if (oldDriver)
                oldDriverValue = std::weak_ptr<StreamableObject>(oldDriver);
            scripts->FireEvent(events::PlayerEnterVehicle, EventArguments{
                {"player", std::weak_ptr<StreamableObject>(shared_from_this())},
                {"vehicle", std::weak_ptr<StreamableObject>(vehicle)},
                {"is_driver", isDriver},
                {"old_driver", oldDriverValue},
            });
        }
    }

    void Player::OnExitVehicle()
    {
        // Uses the stored vehicle id, not one from the client. If that vehicle is gone, nothing is
        // sent and the state is kept.
        const auto vehicle = FindVehicle(m_vehicleId);
        if (!vehicle)
        {
            VLOG(warning) << util::Printable(m_name) << " tried to exit a vehicle that doesn't exist!";
            return;
        }
        // Tells the players around, resets the state and id, drops the occupancy and then fires
        // the event, so script handlers already see the player on foot.
        SendSeatRpc(rpcs::PlayerExitedVehicleRpc, m_vehicleId);
        SetState(PlayerStates::None);
        m_vehicleId = InvalidId;
        vehicle->RemoveOccupant(GetSharedPtr());
        FireVehicleEvent(events::PlayerExitVehicle, vehicle);
    }

    // Sent on: u32 vehicle id, u8 seat.
    void Player::OnEnterMountedGun(uint32_t vehicleId, uint8_t seat)
    {
        // Only repeated entries while already in the mounted gun are ignored. The RPC goes out
        // even if the vehicle lookup below fails.
        if (m_state == PlayerStates::InMountedGun)
            return;
        RakNet::BitStream rest;
        rest.Write(seat);
        SendSeatRpc(rpcs::PlayerEnteredMountedGunRpc, vehicleId, &rest);

        const auto vehicle = FindVehicle(vehicleId);
        if (!vehicle)
        {
            VLOG(warning) << util::Printable(m_name) << " tried to enter the MG of a vehicle that doesn't exist!";
            return;
        }
        vehicle->AddOccupant(GetSharedPtr());
        m_vehicleId = vehicleId;
        m_vehicle = vehicle;
        m_seat = seat;
        // The state follows with the first mounted-gun sync.
        FireVehicleEvent(events::PlayerEnterMG, vehicle);
    }

    void Player::OnExitMountedGun()
    {
        // An exit while not in the mounted gun is ignored before anything is sent.
        if (m_state != PlayerStates::InMountedGun)
            return;
        SendSeatRpc(rpcs::PlayerExitedMountedGunRpc, m_vehicleId);

        const auto vehicle = FindVehicle(m_vehicleId);
        if (!vehicle)
        {
            VLOG(warning) << util::Printable(m_name) << " tried to exit the MG of a vehicle that doesn't exist!";
            return;
        }
        vehicle->RemoveOccupant(GetSharedPtr());
        m_vehicleId = InvalidId;
        m_seat = packets::NoSeat;
        SetState(PlayerStates::None);
        FireVehicleEvent(events::PlayerExitMG, vehicle);
    }

    // Sent on: u32 vehicle id, u8 seat.
    void Player::OnEnterStuntPos(uint32_t vehicleId, uint8_t seat)
    {
        // A second entry while already in the stunt position is ignored before any RPC goes out.
        if (m_state == PlayerStates::StuntPos)
            return;
        RakNet::BitStream rest;
        rest.Write(seat);
        SendSeatRpc(rpcs::PlayerEnteredStuntPosRpc, vehicleId, &rest);

        const auto vehicle = FindVehicle(vehicleId);
        if (!vehicle)
        {
            VLOG(warning) << util::Printable(m_name) << " tried to enter the stuntpos of a vehicle that doesn't exist!";
            return;
        }
        vehicle->AddOccupant(GetSharedPtr());
        m_vehicleId = vehicleId;
        m_vehicle = vehicle;
        // Unlike the mounted gun, the stunt position sets its state at once, before the event
        // fires.
        SetState(PlayerStates::StuntPos);
        FireVehicleEvent(events::PlayerEnterStunt, vehicle);
        // Handlers of the event still see the seat the player had.
        m_seat = seat;
    }

    void Player::OnExitStuntPos()
    {
        // The exit RPC names the stored vehicle id, and it is sent even when that vehicle can no
        // longer be found.
        if (m_state != PlayerStates::StuntPos)
            return;
        SendSeatRpc(rpcs::PlayerExitedStuntPosRpc, m_vehicleId);

        const auto vehicle = FindVehicle(m_vehicleId);
        if (!vehicle)
        {
            VLOG(warning) << util::Printable(m_name) << " tried to exit the stuntpos of a vehicle that doesn't exist!";
            return;
        }
        vehicle->RemoveOccupant(GetSharedPtr());
        m_vehicleId = InvalidId;
        SetState(PlayerStates::None);
        FireVehicleEvent(events::PlayerExitStunt, vehicle);
        // The seat is cleared only after the event, so exit handlers still see the seat that was
        // just left.
        m_seat = packets::NoSeat;
    }
}
