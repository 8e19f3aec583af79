#pragma once

#include "world/Player.h"

#include "RakNetTypes.h"

#include <boost/multi_index/hashed_index.hpp>
#include <boost/multi_index/mem_fun.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace RakNet
{
    class BitStream;
    struct SharedMessage;
}

namespace vesk
{
    class PlayerServices;
    class Server;
    class SteamID;

    namespace rpcs
    {
        class RPC3;
    }

    namespace packets
    {
        class PlayerJoin;
        class PlayerQuit;
        class RequestJoin;
    }

    // The pool of connected players: owns every player and finds them by
    // connection, by id and by platform id.
    class PlayerManager
    {
    public:
        struct ByGuid {};
        struct ById {};
        struct BySteamId {};

        // Folds the 64-bit connection id into the bucket hash.
        struct RakNetGuidHasher
        {
            std::size_t operator()(uint64_t guid) const
            {
                return static_cast<std::size_t>(static_cast<uint32_t>(guid) ^ static_cast<uint32_t>(guid >> 32));
            }
        };

        using Pool = boost::multi_index_container<
            std::shared_ptr<entities::Player>,
            boost::multi_index::indexed_by<
                boost::multi_index::hashed_unique<boost::multi_index::tag<ByGuid>,
                    boost::multi_index::const_mem_fun<entities::Player, uint64_t, &entities::Player::GetGuidValue>,
                    RakNetGuidHasher>,
                boost::multi_index::ordered_unique<boost::multi_index::tag<ById>,
                    boost::multi_index::const_mem_fun<UniqueId<entities::Player>, uint32_t,
                        &UniqueId<entities::Player>::GetId>>,
                boost::multi_index::ordered_unique<boost::multi_index::tag<BySteamId>,
                    boost::multi_index::const_mem_fun<entities::Player, uint64_t, &entities::Player::GetSteamIdValue>>>>;

        explicit PlayerManager(Server* server);
        explicit PlayerManager(std::shared_ptr<PlayerServices> services);
        ~PlayerManager();

        PlayerManager(const PlayerManager&) = delete;
        PlayerManager& operator=(const PlayerManager&) = delete;

        // Runs the update pass when it is due.
        void Tick();
        void SendUpdates();
        // The same at a given clock reading (100-ns ticks, as Timer::Now).
        void SendUpdates(int64_t now);

        // Admits the player of an accepted join; empty when refused (the
        // connection or the platform id already has a player, or the
        // connection is gone).
        std::shared_ptr<entities::Player> Add(const packets::RequestJoin& request, const RakNet::RakNetGUID& guid);
        void Remove(const RakNet::RakNetGUID& guid);

        std::weak_ptr<entities::Player> GetById(uint32_t id) const;
        std::weak_ptr<entities::Player> GetByGuid(const RakNet::RakNetGUID& guid) const;
        std::weak_ptr<entities::Player> GetBySteamId(const SteamID& steamId) const;

        // The players whose name contains the text, without regard to ASCII
        // case; shorter names first, names of one length in id order.
        std::vector<std::shared_ptr<entities::Player>> FindByName(const std::string& text) const;

        // Whether a player in the pool has the name, without regard to case
        // (each byte through the C library's case mapping).
        bool IsNameInUse(const std::string& name) const;

        const Pool& GetPlayers() const { return m_players; }
        std::size_t GetPlayerCount() const { return m_players.size(); }
        PlayerServices& GetServices() const { return *m_services; }

        // A player's store came to hold networked values (true) or no longer
        // holds any (false).
        void CountValueHolder(bool holds) { m_valueHolders += holds ? 1 : -1; }

        void SendPlayerJoin(const packets::PlayerJoin& packet, bool toAllBut, const RakNet::RakNetGUID& guid);
        void SendExistingPlayers(const RakNet::RakNetGUID& guid);
        void SendPlayerValues(const RakNet::RakNetGUID& guid);
        void SendPlayerQuit(const packets::PlayerQuit& packet, const RakNet::RakNetGUID& guid);

        static std::string GuidText(const RakNet::RakNetGUID& guid);

        // How many announcements a shared run holds on average (at most four
        // times as many); small values let tests see many runs.
        void SetAnnouncementRunLength(uint32_t members) { m_runLength = members == 0 ? 1 : members; }

    private:
        // The message announcing a player's join as NetGame sends it, kept
        // with the player's connection and colour (of what it says, only the
        // colour ever changes): every newcomer is sent one for each player
        // present.
        struct JoinAnnouncement
        {
            uint64_t guid = 0;
            uint32_t colour = 0;
            uint32_t bits = 0;
            // Different for every announcement written.
            uint64_t version = 0;
            std::vector<uint8_t> bytes;
        };

        struct SharedBlockRelease
        {
            void operator()(RakNet::SharedMessage* block) const;
        };

        // A run of consecutive announcements in the pool's order, as one block
        // the network library holds for every newcomer it goes to. Runs end
        // where a member's connection id says so, so that a player joining or
        // leaving changes only the run around it.
        struct AnnouncementRun
        {
            std::vector<uint64_t> versions;
            std::unique_ptr<RakNet::SharedMessage, SharedBlockRelease> block;
            uint64_t lastUsed = 0;
        };

        // Keyed by the connection id of the run's first member.
        void CloseRun(uint64_t key, std::vector<RakNet::SharedMessage*>& blocks);
        bool EndsRun(uint64_t guid) const;

        static packets::PlayerJoin MakePlayerJoin(entities::Player& player);
        // The player's announcement, written anew when it is not kept for this
        // player and colour; empty when it cannot be written.
        const JoinAnnouncement& AnnouncementOf(entities::Player& player, rpcs::RPC3& rpc, RakNet::NetworkID sender);

        std::shared_ptr<PlayerServices> m_services;
        Pool m_players;
        // The players by the network library's connection slot, which every
        // received message carries: the sync handler finds its sender for
        // each of tens of thousands of messages a second, and the hashed
        // index took several cache misses each time. Checked against the
        // connection id; the hashed index answers otherwise.
        std::vector<entities::Player*> m_bySlot;
        int64_t m_lastUpdate;
        // Every update message of a pass is built in this one stream: a
        // message per player, each allocated afresh, made the allocator the
        // pass's largest cost once thousands played.
        std::unique_ptr<RakNet::BitStream> m_update;
        // Kept between passes, empty, so its buffers need no growing.
        std::unique_ptr<entities::UpdatePass> m_pass;
        // By player id.
        std::vector<JoinAnnouncement> m_announcements;
        // The names of the players in the pool, case-folded, with how many
        // players have each: the join checks a newcomer's name against them,
        // and comparing it with every player's was a fifth of a join's cost at
        // thousands of players.
        std::unordered_map<std::string, uint32_t> m_foldedNames;
        // The players whose stores hold networked values: a join without any
        // sends no values, and looking through every player's store to find
        // that out was a sixth of a join's cost at thousands of players.
        int64_t m_valueHolders = 0;
        // Every newcomer was sent a copy of the announcements of all players
        // present: at thousands of players joining at once the network library
        // held gigabytes of them. Newcomers now share the runs, which the
        // library holds by reference; a run is written anew only when one of
        // its announcements changed.
        std::unordered_map<uint64_t, AnnouncementRun> m_runs;
        uint64_t m_announcementVersion = 0;
        uint64_t m_runUse = 0;
        uint32_t m_runLength = 64;
        // The run being gathered: its members' ids and announcement versions;
        // and a block being written. Kept between joins.
        std::vector<uint32_t> m_runMembers;
        std::vector<uint64_t> m_runVersions;
        std::vector<uint8_t> m_block;
    };
}
