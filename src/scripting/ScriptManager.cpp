#include "scripting/ScriptManager.h"

#include "core/Server.h"
#include "net/NetGame.h"
#include "net/RpcIds.h"
#include "world/Player.h"

namespace vesk
{
    ScriptManager::ScriptManager(Server* server) : m_server(server) {}

    ScriptManager::~ScriptManager() = default;

    bool ScriptManager::FireEvent(uint32_t eventId, const EventArguments& arguments)
    {
        return true;
    }

    void ScriptManager::SendClientScripts(const std::shared_ptr<entities::Player>& player)
    {
        // No module is loaded, so there are no client scripts to send; the
        // client still learns that the set of modules is complete.
        auto netGame = m_server ? m_server->GetNetGame() : nullptr;
        if (netGame)
            netGame->SendRpc(rpcs::ModulesReadyRpc, player->GetGuid());
    }

    bool ScriptManager::FireEvent(uint32_t eventId, const std::string& key,
        const std::shared_ptr<entities::StreamableObject>& entity)
    {
        return FireEvent(eventId, EventArguments{{key, std::weak_ptr<entities::StreamableObject>(entity)}});
    }

    void ScriptManager::DeliverClientMessage(const std::string& moduleName, uint32_t messageId,
        RakNet::BitStream& value, const std::shared_ptr<entities::Player>& sender)
    {
        // No module is loaded: no module has the name.
    }

    void ScriptManager::FireClientModuleLoad(const std::string& moduleName,
        const std::shared_ptr<entities::Player>& player)
    {
        // No module is loaded: no module has the name.
    }
}
