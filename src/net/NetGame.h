#pragma once

#include "net/Allowance.h"
#include "net/Bans.h"
#include "net/MessageLog.h"
#include "net/NetGameRpcs.h"
#include "net/NetworkableObject.h"
#include "net/PendingConnections.h"
#include "world/PlayerStates.h"

#include "RakNetTypes.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace RakNet
{
    class NetworkIDManager;
    class RakPeerInterface;
    struct Packet;
}

namespace vesk::rpcs
{
    class RPC3;
}

namespace vesk::entities
{
    class Player;
}

namespace vesk::steam
{
    struct ValidateAuthTicketResponse;
}

namespace vesk
{
    class Server;
    struct ClientScript;
    struct Colour;

    // The rates at which clients send their syncs, in milliseconds.
    struct SyncRates
    {
        int32_t vehicle = 75;
        int32_t onFoot = 120;
        int32_t passenger = 1000;
        int32_t mountedGun = 250;
        int32_t stuntPosition = 350;

        bool operator==(const SyncRates& other) const;
        bool operator!=(const SyncRates& other) const { return !(*this == other); }
    };

    // The server's network game: the peer with its RPC plug-in and network id
    // manager, the platform log-on, the ban list and the sync rates. It is
    // network id 0, the address of every whole-server RPC.
    class NetGame : public shared::NetworkableObject, public rpcs::NetGameRpcs
    {
    public:
        // How long a connection may take from its handshake to its join
        // request. A client asks its platform for a ticket before it sends the
        // request, which on a slow link takes seconds; half a minute leaves
        // room for that and for a join request queued behind a join storm.
        static constexpr std::chrono::seconds JoinDeadline{30};
        // Peer entries beyond Server.MaxPlayers, for connections in their
        // handshake; the library holds at most 65535 entries.
        static constexpr uint32_t HandshakeEntries = 256;
        static constexpr uint32_t MaxPeerEntries = 65535;
        // Wrong passwords are logged once per host and interval, with counts,
        // for the hosts that tried most; the others share a line.
        static constexpr std::chrono::seconds PasswordReportInterval{10};
        static constexpr size_t PasswordLinesPerInterval = 10;
        // The hosts whose wrong-password back-off the network library keeps.
        static constexpr uint32_t PasswordHostsKept = 4096;

        // Starts the peer and logs on; throws on failure.
        explicit NetGame(Server* server);
        ~NetGame() override;

        // The network part of a tick; returns the milliseconds to sleep.
        uint32_t Tick();

        // The periodic refreshes, given the current Timer::Now(): server-browser
        // data every 30 s, sync rates every second; the first call of each
        // always runs.
        void UpdateServerInfo(int64_t now);
        void UpdateSyncRates(int64_t now);

        // Drains the peer's queue; returns the sleep value. A loop that has
        // handled messages for longer than the receive budget stops after the
        // message at hand and returns 0: the rest waits in the peer, in its
        // order, for the next tick, which follows without a sleep.
        uint32_t ProcessPackets();
        void SetReceiveBudget(std::chrono::microseconds budget) { m_receiveBudget = budget; }

        // A connection joined: it no longer counts against its address or
        // its join deadline.
        void Joined(const RakNet::RakNetGUID& guid) { m_pending.Remove(guid); }
        // Closes the connections that have not joined in time. The tick runs
        // it once the receive loop has emptied the queue, so that a join
        // request still waiting there is never overtaken.
        void CloseUnjoined(PendingConnections::Clock::time_point now);
        // Logs the wrong passwords the peer counted, a line per host, once
        // per PasswordReportInterval, and whatever is counted at stop.
        void LogPasswordFailures(std::chrono::steady_clock::time_point now, bool atStop = false);
        PendingConnections& GetPendingConnections() { return m_pending; }

        void SetAnnounce(bool announce);
        void SetPassword(const std::string& password);

        // Sends the kick RPC and closes the connection; nothing for an address
        // that has no connection.
        void Kick(const RakNet::SystemAddress& address, const std::string& reason);

        // Takes a message that the player's client sent, and that the server
        // would pass on to others, from the player's allowance for its kind.
        // False when it is over the limit: the caller drops it. Drops are
        // logged through the message log under the kind ("Dropped chat
        // lines"), with the limit in words; a player that floods far past an
        // allowance that has a kick reason is kicked with it.
        bool Allow(entities::Player& player, Allowance& allowance, size_t bytes, const std::string& kind,
            const std::string& limit, const std::string& kickReason = "");
        bool AllowChat(entities::Player& player, size_t bytes);
        bool AllowSeatCall(entities::Player& player);
        // Takes a message that fires script events from the player's
        // allowance for its kind; false drops it.
        bool AllowEvent(entities::Player& player, EventMessage kind);
        // Whether a sync that puts the player in this state (and brings it
        // back to life, when spawns) may fire its events now.
        bool AllowStateChange(entities::Player& player, entities::PlayerStates state, bool spawns);
        // The log of what clients' messages cause one line each.
        MessageLog& GetMessageLog() { return m_messageLog; }

        void LoadBans();
        // Throws when bans.txt cannot be written; the bans stay in force and
        // the list is saved again later (Bans).
        void SaveBans();
        // Returns whether the id was not banned yet.
        bool AddBanEntry(const SteamID& id);
        BanSet& GetBans() { return m_bans.Set(); }

        // With allBut clear the line goes to the GUID (UNASSIGNED_RAKNET_GUID:
        // everyone); with it set to every connection but the GUID.
        void SendChat(const std::string& text, const Colour& colour, RakNet::RakNetGUID guid, bool allBut);
        void SendModuleFiles(const std::string& module, const std::vector<ClientScript>& files, RakNet::RakNetGUID guid);
        void SendModuleUnload(const std::string& module);
        void SendWeatherSeverity(uint32_t value, RakNet::RakNetGUID guid);
        void SendMoney(uint32_t money, RakNet::RakNetGUID guid);
        void SendEnableCollision(uint32_t group, RakNet::RakNetGUID guid);
        void SendDisableCollision(uint32_t group, RakNet::RakNetGUID guid);

        // The player that sent the RPC being handled; null when the sender has
        // not joined. Valid only inside an RPC handler.
        std::shared_ptr<entities::Player> GetRpcSender() const;

        // The platform's answer on a player's ticket.
        void OnValidateAuthTicketResponse(const steam::ValidateAuthTicketResponse& response);

        RakNet::RakPeerInterface* GetPeer() const { return m_peer.get(); }
        std::shared_ptr<rpcs::RPC3> GetRpcPlugin() const { return m_rpc; }
        Server* GetServer() const { return m_server; }
        // The script UDP sockets run on this service.
        boost::asio::io_context& GetIoService() { return *m_ioService; }
        SyncRates GetSyncRates() const { return m_syncRates; }
        int32_t GetSyncUpdate() const { return m_syncUpdate; }
        bool GetAnnounce() const { return m_announce; }

    private:
        void Start();
        void RegisterRpcs();
        // Undoes what a start that failed half way had set up.
        void Abandon();

        std::shared_ptr<entities::Player> FindPlayer(const RakNet::RakNetGUID& guid) const;
        void HandlePacket(RakNet::Packet& packet, uint8_t id);
        // A message whose first byte is an id below the time stamp's: one
        // that the network library itself made (a connection event).
        void HandleLibraryMessage(RakNet::Packet& packet);
        void LogUnhandled(const RakNet::Packet& packet, uint8_t id);
        void HandleNewConnection(RakNet::Packet& packet);
        void HandleDisconnect(RakNet::Packet& packet);
        void HandleSync(RakNet::Packet& message);

        bool m_ticketCallbackRegistered = false;
        Server* m_server;
        std::shared_ptr<RakNet::RakPeerInterface> m_peer;
        std::shared_ptr<rpcs::RPC3> m_rpc;
        std::unique_ptr<RakNet::NetworkIDManager> m_networkIdManager;
        std::unique_ptr<boost::asio::io_context> m_ioService;
        std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_ioWork;
        int64_t m_lastServerInfoUpdate = 0;
        bool m_announce = true;
        bool m_steamStarted = false;
        Bans m_bans;
        SyncRates m_syncRates;
        int32_t m_syncUpdate = 180;
        int64_t m_lastSyncRateUpdate = 0;
        // The first refresh of each kind runs whatever the clock says.
        bool m_firstServerInfoUpdate = true;
        bool m_firstSyncRateUpdate = true;
        // Grows by one per receive loop up to 10: the main loop's sleep.
        uint32_t m_sleepCounter = 0;
        // A join storm queued hundreds of join requests at once, each of a
        // few milliseconds at thousands of players, and one loop took them
        // all: ticks of seconds, with the update pass, the streaming and the
        // scripts' ticks waiting behind them.
        std::chrono::microseconds m_receiveBudget = std::chrono::milliseconds(50);
        std::chrono::steady_clock::time_point m_lastPasswordReport = std::chrono::steady_clock::now();
        // Sized for the slot count at start-up.
        PendingConnections m_pending{1, JoinDeadline};
        MessageLog m_messageLog;
        MessageLog::Clock::time_point m_lastMessageLogFlush;
    };
}
