#include "world/VehicleManager.h"

#include "core/Logging.h"
#include "net/NetworkableObject.h"
#include "scripting/EventIds.h"
#include "shared/NaNCheck.h"
#include "shared/Timer.h"
#include "world/EntityCommon.h"
#include "world/Grid.h"
#include "world/Player.h"
#include "world/PlayerServices.h"

namespace vesk
{
    namespace
    {
        void ThrowIfNaN(const Vector3& vector)
        {
            ThrowIfNaN4(vector.x(), vector.y(), vector.z(), 0.0f);
        }
    }

    VehicleManager::VehicleManager(Server* server) : VehicleManager(std::make_shared<ServerPlayerServices>(server)) {}

    VehicleManager::VehicleManager(std::shared_ptr<PlayerServices> services) : m_services(std::move(services)) {}

    VehicleManager::~VehicleManager() = default;

    std::shared_ptr<entities::Vehicle> VehicleManager::Create(const packets::VehicleCreateInfo& info)
    {
        ThrowIfNaN(info.position);
        ThrowIfNaN4(info.angle.w(), info.angle.x(), info.angle.y(), info.angle.z());
        // The setters refuse these too; a NaN taken here would reach every
        // client in the spawn packet.
        ThrowIfNaN2(info.health, info.mass);
        ThrowIfNaN(info.linearVelocity);
        ThrowIfNaN(info.angularVelocity);

        auto vehicle = std::make_shared<entities::Vehicle>(m_services.get(), this, info);
        m_pool[vehicle->GetId()] = vehicle;
        if (vehicle->GetId() >= m_addresses.size())
            m_addresses.resize(vehicle->GetId() + 1, nullptr);
        m_addresses[vehicle->GetId()] = vehicle.get();
        if (shared::NetworkableObject* netGame = m_services->GetNetGame())
        {
            vehicle->SetNetworkIDManager(netGame->GetNetworkIDManager());
            vehicle->GetNetworkID();
        }
        if (Grid* grid = m_services->GetGrid())
            grid->Add(vehicle, vehicle->GetPosition());
        entities::FireEntityEvent(m_services.get(), events::EntitySpawn, vehicle);
        return vehicle;
    }

    void VehicleManager::Remove(uint32_t id)
    {
        auto found = m_pool.find(id);
        if (found == m_pool.end())
        {
            VLOG(warning) << "[VehicleManager]: Attempting to delete vehicle that does not exist in pool. Id: " << id;
            return;
        }
        const std::shared_ptr<entities::Vehicle> vehicle = found->second;
        if (vehicle->IsPendingRemoval())
            return;
        // Flagged first: it takes nobody in from here on.
        vehicle->SetPendingRemoval();
        // The occupants get out while the players around still have the
        // vehicle: told of the exit after its deletion, a client would look
        // for a vehicle it no longer has.
        const auto ejected = vehicle->EjectAllOccupants();
        if (Grid* grid = m_services->GetGrid())
            grid->Remove(vehicle, vehicle->GetPosition());
        // Without a cell nothing puts it back into the grid (a late sync of
        // its driver, a respawn) before the next tick drops it.
        vehicle->SetCell(nullptr);
        // Their state changes run scripts, which may move, respawn or remove
        // the vehicle: only now that it is out of the grid and has no
        // viewers left.
        for (const auto& weakOccupant : ejected)
        {
            if (auto occupant = weakOccupant.lock())
                occupant->SettleOutOfVehicle();
        }
    }

    std::weak_ptr<entities::Vehicle> VehicleManager::GetById(uint32_t id) const
    {
        auto found = m_pool.find(id);
        return found == m_pool.end() ? std::weak_ptr<entities::Vehicle>() : found->second;
    }

    void VehicleManager::Tick()
    {
        Tick(Timer::Now());
    }

    void VehicleManager::Tick(int64_t now)
    {
        // A vehicle's timer may remove it: that only flags it, so the pool
        // does not change under the walk.
        for (auto it = m_pool.begin(); it != m_pool.end();)
        {
            if (it->second->IsPendingRemoval())
            {
                m_addresses[it->first] = nullptr;
                it = m_pool.erase(it);
                continue;
            }
            // Held: a timer's events may drop other references.
            const std::shared_ptr<entities::Vehicle> vehicle = it->second;
            vehicle->Tick(now);
            ++it;
        }
    }
}
