/*
 * A pool owning the static objects. Its services come either from a running server or from a
 * services object the caller supplies.
 */
#pragma once

#include "net/packets/EntityPackets.h"
#include "world/StaticObject.h"
#include "world/EntityPool.h"

#include <memory>

namespace vesk
{
    class Server;

    // Owns every static object.
    class StaticObjectManager : public EntityPool<entities::StaticObject, packets::StaticObjectCreateInfo>
    {
    public:
        explicit StaticObjectManager(Server* server);
        // Lets a caller supply its own services in place of a running server's.
        explicit StaticObjectManager(std::shared_ptr<PlayerServices> services) : EntityPool(std::move(services)) {}
    };
}
