/*
 * Builds the checkpoint pool with player services made from the server.
 */
#include "world/CheckpointManager.h"

namespace vesk
{
    CheckpointManager::CheckpointManager(Server* server) : EntityPool(std::make_shared<ServerPlayerServices>(server)) {}
}
