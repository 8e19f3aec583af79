/*
 * Sends chat lines for scripts. Send goes straight to one player object. Broadcast reaches the
 * network game through the module's weak reference, and returns without sending when the module,
 * its server or the network game is no longer there.
 */
#include "api/Chat.h"

#include "core/Server.h"
#include "net/NetGame.h"
#include "scripting/Module.h"
#include "shared/Colour.h"
#include "world/Player.h"

#include "RakNetTypes.h"

#include <stdexcept>

namespace vesk::api
{
    void Chat::Send(entities::Player* player, const std::string& text, const Colour& colour)
    {
        if (!player)
            throw std::runtime_error("The player does not exist!");
        player->SendChatMessage(text, colour);
    }

    void Chat::Broadcast(const std::string& text, const Colour& colour)
    {
        const auto module = m_module.lock();
        Server* server = module ? module->GetServer() : nullptr;
        if (!server || !server->GetNetGame())
            return;
        // The unassigned GUID is passed as the client argument, so no single connection is named.
        server->GetNetGame()->SendChat(text, colour, RakNet::UNASSIGNED_RAKNET_GUID, true);
    }
}
