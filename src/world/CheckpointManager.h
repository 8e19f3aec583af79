/*
 * Declares the pool that owns the server's checkpoints, built either from a server or from player
 * services given directly.
 */
#pragma once

#include "net/packets/EntityPackets.h"
#include "world/Checkpoint.h"
#include "world/EntityPool.h"

#include <memory>

namespace vesk
{
    class Server;

    // Owns every checkpoint.
    class CheckpointManager : public EntityPool<entities::Checkpoint, packets::CheckpointCreateInfo>
    {
    public:
        explicit CheckpointManager(Server* server);
        // Takes the services as given instead of making them from a server.
        explicit CheckpointManager(std::shared_ptr<PlayerServices> services) : EntityPool(std::move(services)) {}
    };
}
