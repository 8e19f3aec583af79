#pragma once

#include "net/packets/VehiclePackets.h"
#include "world/Vehicle.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace vesk
{
    class PlayerServices;
    class Server;

    // Owns every vehicle. A removed vehicle leaves the grid and its
    // occupants at once but stays in the pool, flagged, until the next tick.
    class VehicleManager
    {
    public:
        using Pool = std::map<uint32_t, std::shared_ptr<entities::Vehicle>>;

        explicit VehicleManager(Server* server);
        explicit VehicleManager(std::shared_ptr<PlayerServices> services);
        ~VehicleManager();

        VehicleManager(const VehicleManager&) = delete;
        VehicleManager& operator=(const VehicleManager&) = delete;

        // Throws "Value cannot be, or contain, NaNs!" for a NaN in the
        // position, angle, health, mass or velocities, and "Ran out of entity
        // ids" when the id pool is exhausted; either way nothing is made.
        std::shared_ptr<entities::Vehicle> Create(const packets::VehicleCreateInfo& info);
        // Ejects the occupants, flags the vehicle and takes it out of the
        // grid; the next tick erases it. A vehicle flagged already is left
        // alone; an unknown id is logged.
        void Remove(uint32_t id);
        // Finds flagged vehicles too.
        std::weak_ptr<entities::Vehicle> GetById(uint32_t id) const;
        // The same without taking a reference, for the streaming pass, which
        // asks it for every seated player near every player.
        const entities::Vehicle* FindAddress(uint32_t id) const
        {
            return id < m_addresses.size() ? m_addresses[id] : nullptr;
        }

        // Erases the flagged vehicles and runs the others' timers.
        void Tick();
        void Tick(int64_t now);

        // In id order.
        const Pool& GetAll() const { return m_pool; }
        PlayerServices& GetServices() const { return *m_services; }

    private:
        std::shared_ptr<PlayerServices> m_services;
        Pool m_pool;
        // The pooled vehicles by id; ids are issued from 0 up and reused, so
        // the table stays as long as the most vehicles there ever were.
        std::vector<const entities::Vehicle*> m_addresses;
    };
}
