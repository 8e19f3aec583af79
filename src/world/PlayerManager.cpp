/*
 * Keeps the pool of connected players and what is needed to announce them to one another. Add
 * checks the connection, its slot and the platform id, then indexes the player by pool, slot and
 * folded name. It sends the newcomer's join to the others, and the existing players' announcements
 * and values to the newcomer. Remove fires the quit event and undoes the same steps. SendUpdates
 * runs a timed pass in which every player is added to one shared UpdatePass before each writes its
 * update into one shared stream. Join announcements are kept by player id and sent as shared runs,
 * rebuilt only when a member's version list changes.
 */
#include "world/PlayerManager.h"
#include "world/UpdatePass.h"

#include "core/Logging.h"
#include "net/RPC3.h"
#include "net/RpcIds.h"
#include "net/packets/PlayerJoin.h"
#include "net/packets/RequestJoin.h"
#include "scripting/EventIds.h"
#include "scripting/ScriptManager.h"
#include "shared/Timer.h"
#include "world/Grid.h"
#include "world/PlayerServices.h"

#include "BitStream.h"
#include "RakPeerInterface.h"
#include "ReliabilityLayer.h"

#include <algorithm>
#include <cctype>

namespace vesk
{
    namespace
    {
        // Timer::Now counts 100-ns ticks, so 10000 of them make a millisecond; a difference of
        // 1,500,000 ticks is 150 ms.
        constexpr double TicksPerMillisecond = 10000.0;

        // Changes only the bytes A to Z, so multi-byte UTF-8 names and the C locale leave the
        // result unchanged.
        std::string AsciiLower(std::string text)
        {
            for (char& c : text)
            {
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            }
            return text;
        }

        // Each byte goes to std::tolower as unsigned char, since a negative char argument is
        // undefined. Add and Remove must both fold with this same function, or the counts in
        // m_foldedNames would not balance.
        std::string FoldCase(std::string text)
        {
            for (char& c : text)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return text;
        }
    }

    // Wraps the server in ServerPlayerServices; the other constructor takes any PlayerServices.
    PlayerManager::PlayerManager(Server* server) : PlayerManager(std::make_shared<ServerPlayerServices>(server)) {}

    // m_lastUpdate starts at the current time, so the first pass waits one full sync interval.
    PlayerManager::PlayerManager(std::shared_ptr<PlayerServices> services)
        : m_services(std::move(services)),
          m_lastUpdate(Timer::Now()),
          m_update(std::make_unique<RakNet::BitStream>()),
          m_pass(std::make_unique<entities::UpdatePass>())
    {
    }

    // Defined here, where BitStream and UpdatePass are complete types, so their unique_ptr members
    // can be destroyed.
    PlayerManager::~PlayerManager() = default;

    std::string PlayerManager::GuidText(const RakNet::RakNetGUID& guid)
    {
        // The unassigned id gets a readable name; any other id is written as the decimal of
        // guid.g.
        if (guid == RakNet::UNASSIGNED_RAKNET_GUID)
            return "UNASSIGNED_RAKNET_GUID";
        return std::to_string(guid.g);
    }

    void PlayerManager::Tick()
    {
        SendUpdates();
    }

    void PlayerManager::SendUpdates()
    {
        // m_lastUpdate changes when the pass ran; the interval is then restarted after the pass,
        // so a long pass does not shorten the wait before the next one. If the pass throws, the
        // restart is skipped.
        const int64_t before = m_lastUpdate;
        SendUpdates(Timer::Now());
        // The interval runs from the end of one pass to the next check.
        if (m_lastUpdate != before)
            m_lastUpdate = Timer::Now();
    }

    void PlayerManager::SendUpdates(int64_t now)
    {
        // A wall clock set back would otherwise hold every update back until
        // it caught up again.
        if (now < m_lastUpdate)
            m_lastUpdate = now;
        // With now - m_lastUpdate = 1,500,000 ticks, elapsed is 150 ms; against a sync setting of
        // 100 the pass runs, and against 200 it returns.
        const double elapsed = static_cast<double>(now - m_lastUpdate) / TicksPerMillisecond;
        if (elapsed < static_cast<double>(m_services->GetSyncUpdate()))
            return;

        try
        {
            // Every player is added to the pass before any player builds an update, so each build
            // sees a pass holding the whole pool.
            for (const auto& player : m_players)
                m_pass->Add(*player);
            for (const auto& player : m_players)
                player->BuildUpdate(*m_pass, *m_update);
        }
        catch (...)
        {
            // A receiver without a world stops the pass: the players written
            // so far keep what is pending.
            m_pass->Abandon();
            // m_lastUpdate is left unchanged, so the pass is due again at the next tick.
            throw;
        }
        // Reached only when every build succeeded; the interval is stamped with the given reading.
        m_pass->Finish();
        m_lastUpdate = now;
    }

    std::shared_ptr<entities::Player> PlayerManager::Add(const packets::RequestJoin& request,
        const RakNet::RakNetGUID& guid)
    {
        // A duplicate connection is refused before any state changes.
        if (m_players.get<ByGuid>().count(guid.g) != 0)
        {
            VLOG(warning) << "Attempting to add player to pool who already exists";
            return nullptr;
        }

        RakNet::RakPeerInterface* peer = m_services->GetPeer();
        // The slot is the peer's index for this connection's address; without a peer it is -1, and
        // the join is refused.
        const int slot = peer ? peer->GetIndexFromSystemAddress(peer->GetSystemAddressFromGuid(guid)) : -1;
        if (slot == -1)
        {
            VLOG(warning) << "Bailed when adding player. Had an unassigned player index";
            return nullptr;
        }

        // The platform-id index is unique: a second player with the same id
        // could not enter the pool.
        if (m_players.get<BySteamId>().count(request.steamId.GetId()) != 0)
        {
            VLOG(warning) << "Attempting to add player to pool whose SteamID is already in use, SteamID: "
                          << request.steamId.GetId();
            return nullptr;
        }

        auto player = std::make_shared<entities::Player>(m_services.get(), guid, request.steamId, request.name);
        m_players.insert(player);
        // Counts players per folded name: "Ann" and "ANN" give a count of 2, and Remove erases the
        // entry only when the count falls back to 0.
        ++m_foldedNames[FoldCase(player->GetName())];
        // Grows the slot table with null entries; slot 5 on a table of size 3 gives size 6, with
        // slots 3 and 4 null.
        if (static_cast<std::size_t>(slot) >= m_bySlot.size())
            m_bySlot.resize(static_cast<std::size_t>(slot) + 1, nullptr);
        m_bySlot[static_cast<std::size_t>(slot)] = player.get();

        if (shared::NetworkableObject* netGame = m_services->GetNetGame())
        {
            // The manager is set before GetNetworkID is called here, and MakePlayerJoin reads that
            // id for the join packet.
            player->SetNetworkIDManager(netGame->GetNetworkIDManager());
            player->GetNetworkID();
        }

        player->StorePosition(request.position);
        if (auto world = m_services->GetDefaultWorld())
            player->SetWorld(world);

        VLOG(info) << "Adding player with ID " << player->GetId() << " and guid " << GuidText(guid)
                   << ", SteamID: " << player->GetSteamId().GetId();

        // The join goes to everyone except the newcomer. The newcomer is then sent the
        // announcements of those present, then their values.
        SendPlayerJoin(MakePlayerJoin(*player), true, guid);
        SendExistingPlayers(guid);
        SendPlayerValues(guid);

        if (Grid* grid = m_services->GetGrid())
            grid->AddPlayer(player);
        return player;
    }

    void PlayerManager::Remove(const RakNet::RakNetGUID& guid)
    {
        auto& byGuid = m_players.get<ByGuid>();
        auto found = byGuid.find(guid.g);
        if (found == byGuid.end())
        {
            VLOG(warning) << "Attempting to remove player from pool who doesn't exist, Guid: " << GuidText(guid);
            return;
        }
        // Kept alive here until the last step, whatever the handlers do.
        const std::shared_ptr<entities::Player> player = *found;

        // The quit event fires while the player is still in the pool and the grid.
        if (ScriptManager* scripts = m_services->GetScripts())
            scripts->FireEvent(events::PlayerQuit, "player", player);

        if (Grid* grid = m_services->GetGrid())
            grid->RemovePlayer(player);

        player->OnRemove();

        packets::PlayerQuit quit;
        quit.id = player->GetId();
        SendPlayerQuit(quit, guid);

        m_services->EndAuthSession(player->GetSteamId());

        // Clearing sets bits to 0, so a later player given this id never gets the old frame and
        // has a new one written.
        if (player->GetId() < m_announcements.size())
            m_announcements[player->GetId()] = JoinAnnouncement{};

        // Looked up again: a handler may have changed the pool meanwhile.
        if (byGuid.erase(guid.g) != 0)
        {
            // The value and name counts drop only when this call erased the player, so a handler
            // that removed it first does not make them drop twice.
            if (player->HasNetworkedValues())
                CountValueHolder(false);
            auto name = m_foldedNames.find(FoldCase(player->GetName()));
            if (name != m_foldedNames.end() && --name->second == 0)
                m_foldedNames.erase(name);
        }
        // Clears every slot that points at this player, whether or not the erase found it.
        std::replace(m_bySlot.begin(), m_bySlot.end(), player.get(), static_cast<entities::Player*>(nullptr));
    }

    bool PlayerManager::IsNameInUse(const std::string& name) const
    {
        return m_foldedNames.count(FoldCase(name)) != 0;
    }

    std::weak_ptr<entities::Player> PlayerManager::GetById(uint32_t id) const
    {
        const auto& byId = m_players.get<ById>();
        auto found = byId.find(id);
        return found == byId.end() ? std::weak_ptr<entities::Player>() : *found;
    }

    std::weak_ptr<entities::Player> PlayerManager::GetByGuid(const RakNet::RakNetGUID& guid) const
    {
        // The slot from the message is tried first, but accepted only if the connection id
        // matches, since the slot may now belong to another connection.
        if (guid.systemIndex < m_bySlot.size())
        {
            entities::Player* player = m_bySlot[guid.systemIndex];
            if (player && player->GetGuidValue() == guid.g)
                return player->GetSharedPtr();
        }
        const auto& byGuid = m_players.get<ByGuid>();
        auto found = byGuid.find(guid.g);
        return found == byGuid.end() ? std::weak_ptr<entities::Player>() : *found;
    }

    std::weak_ptr<entities::Player> PlayerManager::GetBySteamId(const SteamID& steamId) const
    {
        const auto& bySteamId = m_players.get<BySteamId>();
        auto found = bySteamId.find(steamId.GetId());
        return found == bySteamId.end() ? std::weak_ptr<entities::Player>() : *found;
    }

    std::vector<std::shared_ptr<entities::Player>> PlayerManager::FindByName(const std::string& text) const
    {
        // Substring match: empty text matches every player, since find of "" returns 0.
        const std::string wanted = AsciiLower(text);
        std::vector<std::shared_ptr<entities::Player>> matches;
        // Walks in id order, so the stable sort keeps id order among names of equal length.
        for (const auto& player : m_players.get<ById>())
        {
            if (AsciiLower(player->GetName()).find(wanted) != std::string::npos)
                matches.push_back(player);
        }
        // Names of the same length stay in id order, so the console's pick
        // among them does not depend on the pool's hashing.
        std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) {
            return a->GetName().size() < b->GetName().size();
        });
        return matches;
    }

    packets::PlayerJoin PlayerManager::MakePlayerJoin(entities::Player& player)
    {
        packets::PlayerJoin packet;
        packet.id = player.GetId();
        packet.networkId = player.GetNetworkID();
        packet.steamId = player.GetSteamId();
        packet.name = player.GetName();
        packet.colour = player.GetColour();
        return packet;
    }

    // With toAllBut true the join goes to everyone but guid; with false it goes only to guid.
    // Without a net game nothing is sent.
    void PlayerManager::SendPlayerJoin(const packets::PlayerJoin& packet, bool toAllBut, const RakNet::RakNetGUID& guid)
    {
        shared::NetworkableObject* netGame = m_services->GetNetGame();
        if (netGame == nullptr)
            return;
        RakNet::BitStream stream;
        packet.Serialize(stream);
        if (toAllBut)
            netGame->SendRpcToAllExcept(packets::PlayerJoin::Rpc, stream, guid);
        else
            netGame->SendRpcStream(packets::PlayerJoin::Rpc, stream, guid);
    }

    void PlayerManager::SharedBlockRelease::operator()(RakNet::SharedMessage* block) const
    {
        // The block is let go when its run drops it, either through replacement or through
        // erasure.
        block->LetGo();
    }

    bool PlayerManager::EndsRun(uint64_t guid) const
    {
        // The connection id mixed, so that runs end at one member in
        // m_runLength whatever the ids look like.
        guid += 0x9E3779B97F4A7C15ull;
        guid = (guid ^ (guid >> 30)) * 0xBF58476D1CE4E5B9ull;
        guid = (guid ^ (guid >> 27)) * 0x94D049BB133111EBull;
        guid ^= guid >> 31;
        // The choice depends only on the member's own id: with m_runLength 64, about one member in
        // 64 ends a run.
        return guid % m_runLength == 0;
    }

    void PlayerManager::CloseRun(uint64_t key, std::vector<RakNet::SharedMessage*>& blocks)
    {
        // An empty run adds nothing, so the last call after the loop in SendExistingPlayers can be
        // made unconditionally.
        if (m_runMembers.empty())
            return;
        AnnouncementRun& run = m_runs[key];
        run.lastUsed = m_runUse;
        // Any member added, removed or rewritten changes the version list, and then the block is
        // rebuilt.
        if (!run.block || run.versions != m_runVersions)
        {
            m_block.clear();
            for (const uint32_t id : m_runMembers)
            {
                const JoinAnnouncement& announcement = m_announcements[id];
                // Each member adds the raw bytes of its 32-bit bit count, followed by its frame
                // bytes.
                const auto* bits = reinterpret_cast<const uint8_t*>(&announcement.bits);
                m_block.insert(m_block.end(), bits, bits + sizeof(announcement.bits));
                m_block.insert(m_block.end(), announcement.bytes.begin(), announcement.bytes.end());
            }
            run.block.reset(RakNet::SharedMessage::MakeBlock(reinterpret_cast<const char*>(m_block.data()),
                static_cast<unsigned int>(m_block.size())));
            run.versions = m_runVersions;
        }
        // A run without a block adds nothing to the list.
        if (run.block)
            blocks.push_back(run.block.get());
        m_runMembers.clear();
        m_runVersions.clear();
    }

    void PlayerManager::SendExistingPlayers(const RakNet::RakNetGUID& guid)
    {
        shared::NetworkableObject* netGame = m_services->GetNetGame();
        rpcs::RPC3* rpc = netGame ? netGame->GetRpc().get() : nullptr;
        if (rpc == nullptr || rpc->GetRakPeerInterface() == nullptr)
            return;
        // Each call gets a new use number; runs not stamped with it are erased below.
        ++m_runUse;
        std::vector<RakNet::SharedMessage*> blocks;
        uint64_t key = 0;
        // Caps a run when no member's id ends it: 256 members at the default of 64.
        const uint32_t longest = 4 * m_runLength;
        for (const auto& player : m_players)
        {
            if (player->GetGuidValue() == guid.g)
                continue;
            const JoinAnnouncement& announcement = AnnouncementOf(*player, *rpc, netGame->GetNetworkID());
            // An announcement that could not be written is skipped without closing the run.
            if (announcement.bits == 0)
                continue;
            // The run is keyed by its first member's connection id.
            if (m_runMembers.empty())
                key = player->GetGuidValue();
            m_runMembers.push_back(player->GetId());
            m_runVersions.push_back(announcement.version);
            if (EndsRun(player->GetGuidValue()) || m_runMembers.size() >= longest)
                CloseRun(key, blocks);
        }
        CloseRun(key, blocks);
        // Erases the runs not used by this join, which drops their blocks.
        for (auto run = m_runs.begin(); run != m_runs.end();)
            run = run->second.lastUsed == m_runUse ? std::next(run) : m_runs.erase(run);
        if (!blocks.empty())
            rpc->SendSharedBlocks(blocks, rpc->GetRakPeerInterface()->GetSystemAddressFromGuid(guid));
    }

    // The table grows to id + 1. A kept frame is reused while its connection and colour match;
    // otherwise a new one is written with a new version, and it stays empty if the write fails.
    const PlayerManager::JoinAnnouncement& PlayerManager::AnnouncementOf(entities::Player& player, rpcs::RPC3& rpc,
        RakNet::NetworkID sender)
    {
        const std::size_t id = player.GetId();
        if (id >= m_announcements.size())
            m_announcements.resize(id + 1);
        JoinAnnouncement& announcement = m_announcements[id];
        const uint32_t colour = player.GetColour().ToArgb();
        if (announcement.bits != 0 && announcement.guid == player.GetGuidValue() && announcement.colour == colour)
            return announcement;
        RakNet::BitStream arguments;
        MakePlayerJoin(player).Serialize(arguments);
        RakNet::BitStream frame;
        announcement = JoinAnnouncement{};
        if (!rpc.WriteFrame(sender, packets::PlayerJoin::Rpc, arguments, frame))
            return announcement;
        announcement.guid = player.GetGuidValue();
        announcement.colour = colour;
        announcement.version = ++m_announcementVersion;
        // The bit count is kept because a frame can end in the middle of a byte.
        announcement.bits = static_cast<uint32_t>(frame.GetNumberOfBitsUsed());
        announcement.bytes.assign(frame.GetData(), frame.GetData() + frame.GetNumberOfBytesUsed());
        return announcement;
    }

    // u32 number of records; then one record per player with values.
    void PlayerManager::SendPlayerValues(const RakNet::RakNetGUID& guid)
    {
        shared::NetworkableObject* netGame = m_services->GetNetGame();
        // When no player holds values, the pool is not searched at all.
        if (netGame == nullptr || m_valueHolders == 0)
            return;
        RakNet::BitStream stream;
        uint32_t count = 0;
        // Writes a placeholder count that is patched later: with three records, 3 is written back
        // at offset 0 and the write offset is restored to the end.
        stream.Write(count);
        for (const auto& player : m_players)
        {
            if (player->GetGuidValue() != guid.g && player->WriteValues(stream))
                ++count;
        }
        // With no records, nothing is sent.
        if (count == 0)
            return;
        const RakNet::BitSize_t end = stream.GetWriteOffset();
        stream.SetWriteOffset(0);
        stream.Write(count);
        stream.SetWriteOffset(end);
        netGame->SendRpcStream(rpcs::PlayerValuesRpc, stream, guid);
    }

    void PlayerManager::SendPlayerQuit(const packets::PlayerQuit& packet, const RakNet::RakNetGUID& guid)
    {
        shared::NetworkableObject* netGame = m_services->GetNetGame();
        if (netGame == nullptr)
            return;
        RakNet::BitStream stream;
        packet.Serialize(stream);
        // The quit goes to everyone except the connection that left.
        netGame->SendRpcToAllExcept(packets::PlayerQuit::Rpc, stream, guid);
    }
}
