#pragma once

#include "net/NetworkableObject.h"
#include "scripting/EventIds.h"
#include "world/EntityCommon.h"
#include "world/Grid.h"
#include "world/PlayerServices.h"

#include <cstdint>
#include <map>
#include <memory>

namespace vesk
{
    class Server;

    // The pool of one kind of entity. It holds the only strong references;
    // everyone else holds weak ones, so erasing an entry destroys the entity
    // (and gives its id back) unless a caller holds it for the moment.
    template <class Entity, class CreateInfo>
    class EntityPool
    {
    public:
        using Pool = std::map<uint32_t, std::shared_ptr<Entity>>;

        explicit EntityPool(std::shared_ptr<PlayerServices> services) : m_services(std::move(services)) {}
        virtual ~EntityPool() = default;

        EntityPool(const EntityPool&) = delete;
        EntityPool& operator=(const EntityPool&) = delete;

        // Makes the entity, gives it its network id, places it in the grid
        // and fires EntitySpawn. Throws "Ran out of entity ids" with nothing
        // made when the id pool is exhausted.
        std::shared_ptr<Entity> Create(const CreateInfo& info)
        {
            auto entity = std::make_shared<Entity>(m_services.get(), this, info);
            AssignNetworkId(*entity);
            if (Grid* grid = m_services->GetGrid())
                grid->Add(entity, entity->GetPosition());
            m_pool[entity->GetId()] = entity;
            entities::FireEntityEvent(m_services.get(), events::EntitySpawn, entity);
            return entity;
        }

        // Takes the entity out of the grid, which streams it out of every
        // player that has it, and drops it. An unknown id is ignored.
        void Remove(uint32_t id)
        {
            auto found = m_pool.find(id);
            if (found == m_pool.end())
                return;
            // Held until the pool entry is gone, whatever streaming out does.
            const std::shared_ptr<Entity> entity = found->second;
            if (Grid* grid = m_services->GetGrid())
                grid->Remove(entity, entity->GetPosition());
            m_pool.erase(id);
        }

        std::weak_ptr<Entity> GetById(uint32_t id) const
        {
            auto found = m_pool.find(id);
            return found == m_pool.end() ? std::weak_ptr<Entity>() : found->second;
        }

        // In id order.
        const Pool& GetAll() const { return m_pool; }
        PlayerServices& GetServices() const { return *m_services; }

    protected:
        void AssignNetworkId(Entity& entity)
        {
            if (shared::NetworkableObject* netGame = m_services->GetNetGame())
            {
                entity.SetNetworkIDManager(netGame->GetNetworkIDManager());
                entity.GetNetworkID();
            }
        }

        std::shared_ptr<PlayerServices> m_services;
        Pool m_pool;
    };
}
