/*
 * Implements the player services over a running server. Each getter reads the server's current
 * member at the time of the call, so members built after the services still show up. Where a
 * member is missing, each getter returns null, a default or "allowed" rather than failing. GetPeer
 * is shared by every services class and reaches the network peer through the network game's RPC
 * plug-in.
 */
#include "world/PlayerServices.h"

#include "core/Logging.h"
#include "core/Server.h"
#include "net/NetGame.h"
#include "net/NetworkableObject.h"
#include "net/RPC3.h"
#include "net/SteamGameServer.h"
#include "shared/SteamID.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/Streamer.h"
#include "world/VehicleManager.h"
#include "world/WorldManager.h"

#include <algorithm>

namespace vesk
{
    namespace
    {
        // The update interval in milliseconds that GetSyncUpdate reports when the server has no
        // network game.
        constexpr uint32_t DefaultSyncUpdate = 180;
    }

    RakNet::RakPeerInterface* PlayerServices::GetPeer()
    {
        shared::NetworkableObject* netGame = GetNetGame();
        // Both a missing network game and a network game without an RPC plug-in give a null peer.
        if (netGame == nullptr || !netGame->GetRpc())
            return nullptr;
        return netGame->GetRpc()->GetRakPeerInterface();
    }

    ConfigManager* ServerPlayerServices::GetConfig()
    {
        // Hands out the raw pointer held by the server's shared pointer; callers take no share of
        // ownership.
        return m_server->GetConfigManager().get();
    }

    ScriptManager* ServerPlayerServices::GetScripts()
    {
        return m_server->GetScriptManager().get();
    }

    std::shared_ptr<World> ServerPlayerServices::GetDefaultWorld()
    {
        auto worlds = m_server->GetWorldManager();
        // With no world manager there is no default world, and callers get null.
        return worlds ? worlds->GetDefaultWorld() : nullptr;
    }

    Grid* ServerPlayerServices::GetGrid()
    {
        auto streamer = m_server->GetStreamer();
        // The grid belongs to the streamer, so without a streamer there is no grid and nothing can
        // be sent to nearby players.
        return streamer ? streamer->GetGrid().get() : nullptr;
    }

    shared::NetworkableObject* ServerPlayerServices::GetNetGame()
    {
        return m_server->GetNetGame().get();
    }

    uint32_t ServerPlayerServices::GetSyncUpdate()
    {
        auto netGame = m_server->GetNetGame();
        if (!netGame)
            return DefaultSyncUpdate;
        // A negative interval means no wait at all, not one of four billion ms.
        return static_cast<uint32_t>(std::max(0, netGame->GetSyncUpdate()));
    }

    void ServerPlayerServices::EndAuthSession(const SteamID& steamId)
    {
        steam::Api().EndAuthSession(steamId.GetId());
    }

    void ServerPlayerServices::AddBan(const SteamID& steamId)
    {
        // Without a network game there is no ban list, so nothing is added or saved.
        auto netGame = m_server->GetNetGame();
        if (!netGame)
            return;
        // The entry is added before saving, so the ban takes effect even if SaveBans throws.
        netGame->AddBanEntry(steamId);
        netGame->SaveBans();
    }

    PlayerManager* ServerPlayerServices::GetPlayers()
    {
        return m_server->GetPlayerManager().get();
    }

    VehicleManager* ServerPlayerServices::GetVehicles()
    {
        return m_server->GetVehicleManager().get();
    }

    std::shared_ptr<entities::Player> ServerPlayerServices::GetRpcSender()
    {
        auto netGame = m_server->GetNetGame();
        // Returns null outside an RPC handler's reach, or when there is no network game.
        return netGame ? netGame->GetRpcSender() : nullptr;
    }

    bool ServerPlayerServices::AllowSeatCall(entities::Player& player)
    {
        auto netGame = m_server->GetNetGame();
        // With no network game there is nothing to meter, so seat calls are always allowed.
        return !netGame || netGame->AllowSeatCall(player);
    }

    bool ServerPlayerServices::AllowEvent(entities::Player& player, EventMessage kind)
    {
        auto netGame = m_server->GetNetGame();
        // Events are rate-limited per player and kind only when a network game exists; otherwise
        // every event is allowed.
        return !netGame || netGame->AllowEvent(player, kind);
    }
}
