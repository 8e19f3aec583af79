#include "world/PlayerServices.h"

#include "core/Server.h"
#include "net/NetworkableObject.h"
#include "net/RPC3.h"
#include "world/Streamer.h"
#include "world/WorldManager.h"

namespace vesk
{
    namespace
    {
        constexpr uint32_t DefaultSyncUpdate = 180;
    }

    RakNet::RakPeerInterface* PlayerServices::GetPeer()
    {
        shared::NetworkableObject* netGame = GetNetGame();
        if (netGame == nullptr || !netGame->GetRpc())
            return nullptr;
        return netGame->GetRpc()->GetRakPeerInterface();
    }

    ConfigManager* ServerPlayerServices::GetConfig()
    {
        return m_server->GetConfigManager().get();
    }

    ScriptManager* ServerPlayerServices::GetScripts()
    {
        return m_server->GetScriptManager().get();
    }

    std::shared_ptr<World> ServerPlayerServices::GetDefaultWorld()
    {
        auto worlds = m_server->GetWorldManager();
        return worlds ? worlds->GetDefaultWorld() : nullptr;
    }

    Grid* ServerPlayerServices::GetGrid()
    {
        auto streamer = m_server->GetStreamer();
        return streamer ? streamer->GetGrid().get() : nullptr;
    }

    shared::NetworkableObject* ServerPlayerServices::GetNetGame()
    {
        // The network game joins the server's members with its own issue.
        return nullptr;
    }

    uint32_t ServerPlayerServices::GetSyncUpdate()
    {
        return DefaultSyncUpdate;
    }

    void ServerPlayerServices::EndAuthSession(const SteamID& steamId) {}
}
