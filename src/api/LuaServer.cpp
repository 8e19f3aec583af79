/*
 * Carries out the server-wide queries and actions scripts reach through LuaServer. Every call goes
 * through m_server to one manager or to the network game. The entity lists return weak pointers
 * copied from the pools at the time of the call. The ban methods save the ban list after each
 * change. GetModules pairs each module folder with whether ScriptManager finds that module.
 */
#include "api/LuaServer.h"

#include "api/ScriptSupport.h"
#include "core/Server.h"
#include "net/NetGame.h"
#include "scripting/ScriptManager.h"
#include "shared/SteamID.h"
#include "shared/Timer.h"
#include "world/CheckpointManager.h"
#include "world/PlayerManager.h"
#include "world/StaticObjectManager.h"
#include "world/VehicleManager.h"

#include "RakNetTypes.h"

namespace vesk
{
    namespace
    {
        // The copy holds weak pointers, so the list keeps no entity alive, and later changes to
        // the pool do not change it.
        template <class Entity, class Pool>
        std::vector<std::weak_ptr<Entity>> Snapshot(const Pool& pool)
        {
            std::vector<std::weak_ptr<Entity>> snapshot;
            snapshot.reserve(pool.size());
            // Each pool entry is a key and value pair, and only the entity pointer is kept.
            for (const auto& entry : pool)
                snapshot.push_back(entry.second);
            return snapshot;
        }
    }

    std::vector<std::weak_ptr<entities::Player>> LuaServer::GetPlayers() const
    {
        const auto players = m_server->GetPlayerManager();
        const auto& byId = players->GetPlayers().get<PlayerManager::ById>();
        // Players come in the order of the ById index.
        return std::vector<std::weak_ptr<entities::Player>>(byId.begin(), byId.end());
    }

    std::vector<std::weak_ptr<entities::Vehicle>> LuaServer::GetVehicles() const
    {
        return Snapshot<entities::Vehicle>(m_server->GetVehicleManager()->GetAll());
    }

    std::vector<std::weak_ptr<entities::Checkpoint>> LuaServer::GetCheckpoints() const
    {
        return Snapshot<entities::Checkpoint>(m_server->GetCheckpointManager()->GetAll());
    }

    std::vector<std::weak_ptr<entities::StaticObject>> LuaServer::GetStaticObjects() const
    {
        return Snapshot<entities::StaticObject>(m_server->GetStaticObjectManager()->GetAll());
    }

    uint32_t LuaServer::GetPlayerCount() const
    {
        return static_cast<uint32_t>(m_server->GetPlayerManager()->GetPlayerCount());
    }

    float LuaServer::GetElapsedSeconds() const
    {
        return GetElapsedSeconds(Timer::Now());
    }

    float LuaServer::GetElapsedSeconds(int64_t now) const
    {
        // In single precision on purpose: scripts have always seen this value
        // rounded so.
        const int64_t ticks = now - m_server->GetStartTime();
        // Ticks are divided by 10,000,000 to give seconds. For example, 25,000,000 ticks read as
        // 2.5.
        return static_cast<float>(ticks) / 10000000.0f;
    }

    void LuaServer::AddBan(const SteamID& id)
    {
        const auto netGame = m_server->GetNetGame();
        // The ban list is saved right after the entry is added, so the stored list follows each
        // change.
        netGame->AddBanEntry(id);
        netGame->SaveBans();
    }

    void LuaServer::RemoveBan(const SteamID& id)
    {
        const auto netGame = m_server->GetNetGame();
        // Erasing an id that is not banned changes nothing, but the list is still saved.
        netGame->GetBans().erase(id);
        netGame->SaveBans();
    }

    bool LuaServer::IsBanned(const SteamID& id) const
    {
        return m_server->GetNetGame()->GetBans().count(id) != 0;
    }

    void LuaServer::EnableCollision(uint32_t group)
    {
        m_server->GetNetGame()->SendEnableCollision(group, RakNet::UNASSIGNED_RAKNET_GUID);
    }

    void LuaServer::DisableCollision(uint32_t group)
    {
        m_server->GetNetGame()->SendDisableCollision(group, RakNet::UNASSIGNED_RAKNET_GUID);
    }

    std::vector<std::pair<std::string, bool>> LuaServer::GetModules() const
    {
        const auto scripts = m_server->GetScriptManager();
        std::vector<std::pair<std::string, bool>> modules;
        for (const std::string& folder : scripts->ListModuleFolders())
            modules.emplace_back(folder, scripts->Find(folder) != nullptr);
        return modules;
    }
}
