#include "world/StaticObjectManager.h"

namespace vesk
{
    // Builds the pool over services read from the running server.
    StaticObjectManager::StaticObjectManager(Server* server) : EntityPool(std::make_shared<ServerPlayerServices>(server)) {}
}
