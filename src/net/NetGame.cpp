#include "net/NetGame.h"

#include "core/ConfigManager.h"
#include "core/Logging.h"
#include "shared/Printable.h"
#include "core/SocketHooks.h"
#include "core/Server.h"
#include "net/MessageIds.h"
#include "net/packets/WireFormat.h"
#include "net/packets/SyncPackets.h"
#include "net/RPC3.h"
#include "net/RpcIds.h"
#include "net/ServerMessages.h"
#include "net/SteamGameServer.h"
#include "scripting/ClientScript.h"
#include "shared/Colour.h"
#include "shared/NaNCheck.h"
#include "shared/Timer.h"
#include "world/Grid.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/Checkpoint.h"
#include "world/Streamer.h"
#include "world/Vehicle.h"
#include "world/VehicleManager.h"

#include "BitStream.h"
#include "MessageIdentifiers.h"
#include "NetworkIDManager.h"
#include "RakNetSocket2.h"
#include "RakPeerInterface.h"
#include "ReliabilityLayer.h"

#include <boost/filesystem/path.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/shared_lock_guard.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace vesk
{
    namespace
    {
        constexpr int64_t TicksPerSecond = 10000000;

        const char* StartupResultName(RakNet::StartupResult result)
        {
            static const char* const names[] = {"RAKNET_STARTED", "RAKNET_ALREADY_STARTED", "INVALID_SOCKET_DESCRIPTORS",
                "INVALID_MAX_CONNECTIONS", "SOCKET_FAMILY_NOT_SUPPORTED", "SOCKET_PORT_ALREADY_IN_USE",
                "SOCKET_FAILED_TO_BIND", "SOCKET_FAILED_TEST_SEND", "PORT_CANNOT_BE_ZERO",
                "FAILED_TO_CREATE_NETWORK_THREAD", "COULD_NOT_GENERATE_GUID", "STARTUP_OTHER_FAILURE"};
            const int index = static_cast<int>(result);
            return index >= 0 && index < static_cast<int>(std::size(names)) ? names[index] : "RAKNET_UNKNOWN_ERROR";
        }

        // The message id behind an optional time stamp prefix. Only the ids
        // from the time stamp's on are a client's to choose; the network
        // library's own messages (connection events) come with their id as
        // their first byte, and a client may put any byte behind a time stamp.
        uint8_t MessageId(const RakNet::Packet& packet)
        {
            if (packet.length == 0)
                return 0;
            if (packet.data[0] == packets::TimeStampId && packet.length >= 10)
                return packet.data[9];
            return packet.data[0];
        }

        // The network library gives a connection up when more waits to be
        // sent to it than one may hold (a client that stopped reading while
        // the others played on); its lost-connection message then says so.
        void LogSendQueueDrop(const RakNet::Packet& packet)
        {
            if (packet.length < 2 || packet.data[0] != packets::ConnectionLostId ||
                packet.data[1] != CONNECTION_LOST_SEND_QUEUE_FULL)
                return;
            VLOG(warning) << "Dropped " << packet.systemAddress.ToString(true, ':') << ": more than "
                          << MAX_QUEUED_BYTES_PER_CONNECTION << " bytes or " << MAX_QUEUED_MESSAGES_PER_CONNECTION
                          << " messages waited to be sent to it";
        }

        // RakNet reports every failed bind as a taken port. A plain bind of the
        // same address tells the operator the system's own reason (an address
        // the machine lacks, a privileged port).
        std::string BindFailureReason(const std::string& bindIp, uint16_t port)
        {
            const int probe = socket(AF_INET, SOCK_DGRAM, 0);
            if (probe < 0)
                return std::strerror(errno);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = bindIp.empty() ? htonl(INADDR_ANY) : inet_addr(bindIp.c_str());
            const bool bound = bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
            const int error = errno;
            close(probe);
            return bound ? std::string() : std::strerror(error);
        }

        // The network library asks for a 256 kB receive buffer. A full server
        // takes in some eight datagrams a second from every player, and the
        // socket drops whatever arrives while its receive thread waits for a
        // processor: a few milliseconds of a busy machine at thousands of
        // players. Room for about a quarter of a second, as far as the
        // system's limit (net.core.rmem_max) allows; never less than the
        // library's own.
        void GrowReceiveBuffer(RakNet::RakPeerInterface& peer, uint32_t maxPlayers)
        {
            RakNet::RakNetSocket2* socket = peer.GetSocket(RakNet::UNASSIGNED_SYSTEM_ADDRESS);
            if (socket == nullptr)
                return;
            const int descriptor = static_cast<RakNet::RNS2_Berkley*>(socket)->GetSocket();
            constexpr uint64_t PerPlayer = 2048;
            constexpr uint64_t Least = 256 * 1024;
            constexpr uint64_t Most = 64 * 1024 * 1024;
            const int wanted = static_cast<int>(std::clamp<uint64_t>(uint64_t(maxPlayers) * PerPlayer, Least, Most));
            int current = 0;
            socklen_t length = sizeof(current);
            // The system reports twice what was set (its bookkeeping share).
            if (getsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &current, &length) == 0 && current / 2 >= wanted)
                return;
            setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
        }

        std::string BansPath(const Server& server)
        {
            return (boost::filesystem::path(server.GetBasePath()) / "bans.txt").string();
        }
    }

    bool SyncRates::operator==(const SyncRates& other) const
    {
        return vehicle == other.vehicle && onFoot == other.onFoot && passenger == other.passenger &&
            mountedGun == other.mountedGun && stuntPosition == other.stuntPosition;
    }

    NetGame::NetGame(Server* server) : NetGameRpcs(this), m_server(server)
    {
        steam::Api().RegisterTicketCallback(
            [this](const steam::ValidateAuthTicketResponse& response) { OnValidateAuthTicketResponse(response); });
        m_ticketCallbackRegistered = true;

        m_networkIdManager = std::make_unique<RakNet::NetworkIDManager>();
        m_ioService = std::make_unique<boost::asio::io_context>();
        m_ioWork.emplace(boost::asio::make_work_guard(*m_ioService));
        m_lastServerInfoUpdate = Timer::Now();
        m_lastSyncRateUpdate = m_lastServerInfoUpdate;

        try
        {
            Start();
        }
        catch (...)
        {
            Abandon();
            throw;
        }
    }

    void NetGame::Start()
    {
        ConfigManager& config = *m_server->GetConfigManager();
        // A function that raises says nothing of what was meant: its fallback
        // would open the server on every address, or on the default port or
        // player count, as a broken config.lua would.
        constexpr auto Throw = ConfigManager::Raised::Throw;
        const uint16_t port =
            static_cast<uint16_t>(config.GetValueAtMost("Server", "BindPort", 65535, 7777, 7777, Throw));
        const std::string bindIp = config.GetValue<std::string>("Server", "BindIP", "", "", Throw);
        const uint32_t maxPlayers = config.GetValue<uint32_t>("Server", "MaxPlayers", 5000, 5000, Throw);
        const uint32_t timeout = config.GetValue<uint32_t>("Server", "Timeout", 10000, 10000);
        m_announce = config.GetValue<bool>("Server", "Announce", true, true);
        // Its fallback, no password, would let everyone in.
        const std::string password = config.GetTextWithoutFallback("Server", "Password", "");

        // The descriptor's address field holds 31 characters; a longer text is
        // no address and would overrun it.
        RakNet::SocketDescriptor descriptor(port, nullptr);
        std::snprintf(descriptor.hostAddress, sizeof(descriptor.hostAddress), "%s", bindIp.c_str());

        m_peer.reset(RakNet::RakPeerInterface::GetInstance(), &RakNet::RakPeerInterface::DestroyInstance);
        // Query datagrams share the game port: the hook sees every datagram
        // before the peer does, from the peer's first datagram on.
        m_peer->SetIncomingDatagramEventHandler(&IncomingDatagramHook);
        m_peer->SetMaximumIncomingConnections(static_cast<unsigned short>(maxPlayers));
        m_peer->SetTimeoutTime(timeout, RakNet::UNASSIGNED_SYSTEM_ADDRESS);
        m_peer->SetOccasionalPing(true);
        if (!password.empty())
            m_peer->SetIncomingPassword(password.data(), static_cast<int>(password.size()));

        m_rpc = std::make_shared<rpcs::RPC3>();
        m_rpc->SetNetworkIDManager(m_networkIdManager.get());
        SetRpc(m_rpc);
        SetNetworkID(0);
        SetNetworkIDManager(m_networkIdManager.get());
        SetParent(static_cast<rpcs::NetGameRpcs*>(this));

        RegisterRpcs();
        m_rpc->SetMessageLog(&m_messageLog);
        m_peer->AttachPlugin(m_rpc.get());

        // Handshakes take entries beyond the players' own: the incoming
        // connection limit keeps players to MaxPlayers, and one host that only
        // ever starts handshakes (bounded per host in the library) cannot take
        // the entries a player needs to connect. A slot count the library
        // refuses is handed on as it is, for the library's own refusal.
        const uint32_t entries = maxPlayers == 0 || maxPlayers > MaxPeerEntries
            ? maxPlayers
            : std::min<uint32_t>(maxPlayers + HandshakeEntries, MaxPeerEntries);
        const RakNet::StartupResult result = m_peer->Startup(entries, &descriptor, 1, 0);
        if (result != RakNet::RAKNET_STARTED)
        {
            if (result == RakNet::SOCKET_PORT_ALREADY_IN_USE || result == RakNet::SOCKET_FAILED_TO_BIND)
            {
                const std::string reason = BindFailureReason(bindIp, port);
                if (!reason.empty())
                    VLOG(error) << "Cannot bind " << (bindIp.empty() ? "0.0.0.0" : bindIp) << ":" << port << ": "
                                << reason;
            }
            throw std::runtime_error(std::string("RakNet UDP startup failed: ") + StartupResultName(result) + " (" +
                std::to_string(static_cast<int>(result)) + ")");
        }

        GrowReceiveBuffer(*m_peer, maxPlayers);
        m_pending = PendingConnections(PendingConnections::PerAddressLimit(maxPlayers), JoinDeadline);

        uint32_t ip = 0;
        if (!bindIp.empty())
        {
            in_addr address{};
            if (inet_pton(AF_INET, bindIp.c_str(), &address) != 1)
                throw std::runtime_error("Failed to convert BindIP to network-order integer");
            ip = ntohl(address.s_addr);
        }

        steam::GameServerApi& steam = steam::Api();
        if (!steam.InitSafe(ip, static_cast<uint16_t>(port + 1), port, steam::QueryPortShared,
                steam::ServerModeAuthentication, "1.0.0.0"))
            throw std::runtime_error("SteamGameServer failed to initialize");
        m_steamStarted = true;
        bool interfaces = steam.HasGameServerClient();
        for (const char* version :
            {"SteamGameServer011", "SteamUtils006", "SteamNetworking005", "SteamGameServerStats001"})
            interfaces = interfaces && steam.FetchInterface(version);
        // Fetched for completeness; the server never uses it.
        if (interfaces)
            steam.FetchInterface("STEAMHTTP_INTERFACE_VERSION002");
        if (!interfaces)
            throw std::runtime_error("SteamAPI failed to initialize");

        steam.SetModDir("ov2mp");
        steam.SetProduct("ov2mp");
        steam.SetGameDescription("Orvane 2: Multiplayer Mod");
        steam.LogOnAnonymous();
        if (m_announce)
            steam.EnableHeartbeats(true);
        steam.SetDedicatedServer(true);
        steam.SetGameData(password.empty() ? "0" : "1");

        LoadBans();
        UpdateSyncRates(Timer::Now());
        VLOG(info) << "Server started up successfully";
    }

    void NetGame::RegisterRpcs()
    {
        rpcs::NetGameRpcs::Register(m_rpc->GetRpcTable());
        entities::CheckpointRpcs::Register(m_rpc->GetRpcTable());
        entities::PlayerRpcs::Register(m_rpc->GetRpcTable());
        entities::VehicleRpcs::Register(m_rpc->GetRpcTable());
    }

    void NetGame::Abandon()
    {
        if (m_steamStarted)
        {
            steam::Api().EnableHeartbeats(false);
            steam::Api().LogOff();
            steam::Api().Shutdown();
        }
        // Shutdown only undoes a start that went through; a peer that failed
        // anywhere in Startup is left to its destructor.
        if (m_peer && m_peer->IsActive())
            m_peer->Shutdown(0);
        m_peer.reset();
        SetNetworkIDManager(nullptr);
        if (m_ticketCallbackRegistered)
            steam::Api().UnregisterTicketCallback();
    }

    NetGame::~NetGame()
    {
        // The modules have unloaded: no ban changes after this.
        if (!m_bans.IsSaved())
            m_bans.SaveAtStop(BansPath(*m_server));

        // Counts still waiting for their interval's end would be lost.
        const auto now = MessageLog::Clock::now();
        m_messageLog.FlushAll(now);
        LogPasswordFailures(now, true);

        steam::GameServerApi& steam = steam::Api();
        steam.EnableHeartbeats(false);
        steam.LogOff();
        steam.Shutdown();

        m_peer->Shutdown(100, 0, LOW_PRIORITY);
        m_peer.reset();
        VLOG(info) << "Server shutdown";

        m_bans.Set().clear();
        m_ioWork.reset();
        m_ioService.reset();
        // Leave the id manager before it goes: the base part would otherwise
        // unregister from a freed manager.
        SetNetworkIDManager(nullptr);
        m_networkIdManager.reset();
        m_rpc.reset();
        steam.UnregisterTicketCallback();
    }

    uint32_t NetGame::Tick()
    {
        steam::Api().RunCallbacks();
        UpdateServerInfo(Timer::Now());
        UpdateSyncRates(Timer::Now());
        const uint32_t sleep = ProcessPackets();
        if (sleep != 0)
            CloseUnjoined(PendingConnections::Clock::now());
        const auto now = MessageLog::Clock::now();
        if (now - m_lastMessageLogFlush >= std::chrono::seconds(1))
        {
            m_messageLog.Flush(now);
            m_lastMessageLogFlush = now;
        }
        LogPasswordFailures(now);
        if (!m_bans.IsSaved())
            m_bans.Retry(BansPath(*m_server), Bans::Clock::now());

        boost::system::error_code error;
        m_ioService->poll(error);
        if (error)
            throw boost::system::system_error(error);
        return sleep;
    }

    void NetGame::UpdateServerInfo(int64_t now)
    {
        if (!m_firstServerInfoUpdate && static_cast<double>(now - m_lastServerInfoUpdate) / TicksPerSecond < 30.0)
            return;
        m_firstServerInfoUpdate = false;

        std::string name, description, password;
        {
            ConfigManager& config = *m_server->GetConfigManager();
            boost::shared_lock_guard<boost::shared_mutex> lock(config.GetLock());
            name = config.GetValue<std::string>("Server", "Name", "", "");
            description = config.GetValue<std::string>("Server", "Description", "", "");
            password = config.GetValue<std::string>("Server", "Password", "", "");
        }
        const std::shared_ptr<PlayerManager> playerManager = m_server->GetPlayerManager();
        const int players = playerManager ? static_cast<int>(playerManager->GetPlayerCount()) : 0;
        const int maximum = static_cast<int>(m_peer->GetMaximumIncomingConnections());

        char mapName[64];
        std::snprintf(mapName, sizeof(mapName), "Players: %i/%i", players, maximum);
        steam::GameServerApi& steam = steam::Api();
        steam.SetMapName(mapName);
        steam.SetMaxPlayerCount(maximum);
        steam.SetPasswordProtected(!password.empty());
        steam.SetServerName(name);
        steam.SetKeyValue("players", std::to_string(players));
        steam.SetKeyValue("maxplayers", std::to_string(maximum));
        steam.SetKeyValue("description", description);
        m_lastServerInfoUpdate = now;
    }

    void NetGame::UpdateSyncRates(int64_t now)
    {
        if (!m_firstSyncRateUpdate && now - m_lastSyncRateUpdate < TicksPerSecond)
            return;
        m_firstSyncRateUpdate = false;
        m_lastSyncRateUpdate = now;

        SyncRates rates;
        {
            ConfigManager& config = *m_server->GetConfigManager();
            boost::shared_lock_guard<boost::shared_mutex> lock(config.GetLock());
            m_syncUpdate = config.GetValue<int32_t>("Server", "SyncUpdate", 180, 180);
            rates.vehicle = config.GetValue<int32_t>("SyncRates", "Vehicle", 75, 75);
            rates.onFoot = config.GetValue<int32_t>("SyncRates", "OnFoot", 120, 120);
            rates.passenger = config.GetValue<int32_t>("SyncRates", "Passenger", 1000, 1000);
            rates.mountedGun = config.GetValue<int32_t>("SyncRates", "MountedGun", 250, 250);
            rates.stuntPosition = config.GetValue<int32_t>("SyncRates", "StuntPosition", 350, 350);
        }
        if (rates == m_syncRates)
            return;

        // [u32 vehicle][u32 on foot][u32 passenger][u32 mounted gun][u32 stunt position]
        RakNet::BitStream arguments;
        for (int32_t rate : {rates.vehicle, rates.onFoot, rates.passenger, rates.mountedGun, rates.stuntPosition})
            arguments.Write(static_cast<uint32_t>(rate));
        BroadcastRpc(rpcs::SyncRatesRpc, arguments);
        m_syncRates = rates;
    }

    uint32_t NetGame::ProcessPackets()
    {
        RakNet::RakPeerInterface* peer = m_peer.get();
        auto release = [peer](RakNet::Packet* packet) { peer->DeallocatePacket(packet); };
        const auto deadline = std::chrono::steady_clock::now() + m_receiveBudget;
        while (RakNet::Packet* received = peer->Receive())
        {
            // Handed back to the peer after its handler, also when one throws.
            std::unique_ptr<RakNet::Packet, decltype(release)> packet(received, release);
            const uint8_t id = MessageId(*packet);
            try
            {
                HandlePacket(*packet, id);
            }
            catch (const std::exception& e)
            {
                // A message that a handler refuses by throwing (a NaN, say)
                // costs its sender the message, not the server its tick.
                const std::string sender = packet->systemAddress.ToString(true, ':');
                if (m_messageLog.Admit("Dropped message", packet->systemAddress.ToString(false), SeverityLevel::error,
                        MessageLog::Clock::now()))
                    VLOG(error) << "Dropped message " << static_cast<int>(id) << " from " << sender << ": " << e.what();
            }
            if (std::chrono::steady_clock::now() >= deadline)
                return 0;
        }
        m_sleepCounter = std::min<uint32_t>(m_sleepCounter + 1, 10);
        return m_sleepCounter;
    }

    void NetGame::HandlePacket(RakNet::Packet& packet, uint8_t id)
    {
        if (packet.length == 0)
            return;
        if (packet.data[0] < packets::TimeStampId)
        {
            HandleLibraryMessage(packet);
            return;
        }
        // Behind a time stamp, an id of the library's is a client's forgery:
        // 27, 0 x 8, 22 would otherwise end the bookkeeping of a connection
        // that stays open and holds its slot.
        if (id <= packets::TimeStampId)
            return;
        switch (id)
        {
        case packets::RpcErrorId:
        {
            // A client's complaint about one of our calls: read and dropped.
            RakNet::BitStream stream(packet.data, packet.length, false);
            rpcs::RpcErrorReport report;
            report.Deserialize(stream);
            break;
        }
        case packets::VehicleSyncId:
        case packets::OnFootSyncId:
        case packets::PassengerSyncId:
        case packets::MountedGunSyncId:
        case packets::StuntPositionSyncId:
            HandleSync(packet);
            break;
        default:
            LogUnhandled(packet, id);
            break;
        }
    }

    void NetGame::HandleLibraryMessage(RakNet::Packet& packet)
    {
        switch (packet.data[0])
        {
        case packets::NewIncomingConnectionId:
            HandleNewConnection(packet);
            break;
        case packets::DisconnectionNotificationId:
        case packets::ConnectionLostId:
            LogSendQueueDrop(packet);
            HandleDisconnect(packet);
            break;
        default:
            // The rest concern connections the server never opens, or are
            // send receipts, which it never asks for: the library passes a
            // client's message of a receipt's id on as it is.
            break;
        }
    }

    void NetGame::LogUnhandled(const RakNet::Packet& packet, uint8_t id)
    {
        const std::string sender = packet.systemAddress.ToString(true, ':');
        if (m_messageLog.Admit("Unhandled packet", packet.systemAddress.ToString(false), SeverityLevel::warning,
                MessageLog::Clock::now()))
            VLOG(warning) << "Unhandled packet " << static_cast<int>(id) << " from " << sender;
    }

    std::shared_ptr<entities::Player> NetGame::FindPlayer(const RakNet::RakNetGUID& guid) const
    {
        const std::shared_ptr<PlayerManager> players = m_server->GetPlayerManager();
        return players ? players->GetByGuid(guid).lock() : nullptr;
    }

    std::shared_ptr<entities::Player> NetGame::GetRpcSender() const
    {
        return FindPlayer(m_peer->GetGuidFromSystemAddress(m_rpc->GetLastSenderAddress()));
    }

    void NetGame::HandleNewConnection(RakNet::Packet& packet)
    {
        // A host that connects and leaves again from new ports would write
        // these lines as fast as it connects: they are summed per host.
        const std::string host = packet.systemAddress.ToString(false);
        const auto now = MessageLog::Clock::now();
        if (m_messageLog.Admit("Connection accepted", host, SeverityLevel::info, now))
            VLOG(info) << "Connection accepted";
        if (m_pending.Add(packet.guid, packet.systemAddress, PendingConnections::Clock::now()))
            return;
        // Closed without a notice: the peer frees the slot at once instead
        // of holding it until a client that never acknowledges times out.
        if (m_messageLog.Admit("Refused a connection", host, SeverityLevel::info, now))
            VLOG(info) << "Refused a connection from " << packet.systemAddress.ToString(true, ':') << ": "
                       << m_pending.GetPerAddress() << " connections from that address have not joined yet";
        m_peer->CloseConnection(packet.guid, false);
    }

    void NetGame::CloseUnjoined(PendingConnections::Clock::time_point now)
    {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_pending.GetDeadline()).count();
        for (const PendingConnections::Connection& connection : m_pending.Expire(now))
        {
            VLOG(info) << "Closed a connection from " << connection.address.ToString(true, ':')
                       << " that did not join within " << seconds << " seconds";
            m_peer->CloseConnection(connection.guid, false);
        }
    }

    void NetGame::LogPasswordFailures(std::chrono::steady_clock::time_point now, bool atStop)
    {
        if (!atStop && now - m_lastPasswordReport < PasswordReportInterval)
            return;
        const int64_t seconds = SummarySeconds(std::min(now - m_lastPasswordReport,
            std::chrono::steady_clock::duration(PasswordReportInterval)));
        m_lastPasswordReport = now;
        using Failures = RakNet::RakPeerInterface::PasswordFailures;
        DataStructures::List<Failures> taken;
        unsigned int forgotten = 0;
        m_peer->TakePasswordFailures(taken, forgotten);

        // The hosts that tried most get a line each; many hosts (a guesser
        // with addresses to spare) share one line, so the log grows by a few
        // lines an interval whatever comes.
        std::vector<Failures> hosts;
        std::optional<Failures> unnamed;
        for (unsigned int i = 0; i < taken.Size(); ++i)
        {
            if (taken[i].address == RakNet::UNASSIGNED_SYSTEM_ADDRESS)
                unnamed = taken[i];
            else
                hosts.push_back(taken[i]);
        }
        const auto attempts = [](const Failures& f) { return uint64_t{f.wrong} + f.refused; };
        std::sort(hosts.begin(), hosts.end(), [&](const Failures& a, const Failures& b) {
            return attempts(a) != attempts(b) ? attempts(a) > attempts(b) : a.address < b.address;
        });
        const size_t named = std::min(hosts.size(), PasswordLinesPerInterval);
        for (size_t i = 0; i < named; ++i)
            VLOG(warning) << "Wrong passwords from " << hosts[i].address.ToString(false) << " in the last " << seconds
                          << " s: " << WithThousands(attempts(hosts[i])) << " (" << WithThousands(hosts[i].refused)
                          << " refused unchecked during its back-off)";
        uint64_t others = hosts.size() - named;
        uint64_t total = 0;
        uint64_t refused = 0;
        for (size_t i = named; i < hosts.size(); ++i)
        {
            total += attempts(hosts[i]);
            refused += hosts[i].refused;
        }
        if (unnamed)
        {
            total += attempts(*unnamed);
            refused += unnamed->refused;
        }
        // The peer keeps the counts of a limited number of hosts apart and
        // adds up the rest: how many those were is not known.
        if (others > 0 || unnamed)
            VLOG(warning) << "Wrong passwords from " << (unnamed ? "over " : "") << WithThousands(others)
                          << " other addresses in the last " << seconds << " s: " << WithThousands(total) << " ("
                          << WithThousands(refused) << " refused unchecked during their back-off)";
        if (forgotten > 0)
            VLOG(warning) << "Wrong passwords came from more addresses than the " << WithThousands(PasswordHostsKept)
                          << " whose back-off is kept: the records of " << WithThousands(forgotten)
                          << " that were quiet longest were dropped in the last " << seconds << " s";
    }

    void NetGame::HandleDisconnect(RakNet::Packet& packet)
    {
        m_pending.Remove(packet.guid);
        // A connection that never joined has no player and is ignored.
        const std::shared_ptr<entities::Player> player = FindPlayer(packet.guid);
        if (!player)
            return;
        VLOG(info) << util::Printable(player->GetName()) << " left the server (" << player->GetIP() << ")";
        m_server->GetPlayerManager()->Remove(packet.guid);
    }

    namespace
    {
        // Reads a client's sync into its packet from the message id on (after
        // a time stamp prefix). A message that ends early is no sync: its
        // missing fields would read as zeros and move the player to the
        // origin or kill it.
        template <class SyncPacket, class Apply>
        bool ApplySync(RakNet::Packet& message, const Apply& apply)
        {
            const unsigned int start = message.data[0] == packets::TimeStampId ? 9 : 0;
            RakNet::BitStream stream(message.data + start, message.length - start, false);
            SyncPacket packet;
            packet.hasPlayerId = false;
            if (!packet.Deserialize(stream))
                return false;
            apply(packet.body);
            return true;
        }
    }

    void NetGame::HandleSync(RakNet::Packet& message)
    {
        const uint8_t id = MessageId(message);
        const std::shared_ptr<entities::Player> player = FindPlayer(message.guid);
        if (!player)
            return;

        const std::shared_ptr<Streamer> streamer = m_server->GetStreamer();
        bool applied = false;
        // False for a sync held back by the player's allowance.
        bool taken = true;
        switch (id)
        {
        case packets::VehicleSyncId:
        {
            // Only for a vehicle that exists; the vehicle then moves to its
            // new cell before the player does.
            std::shared_ptr<entities::Vehicle> vehicle;
            applied = ApplySync<packets::VehicleSync>(message, [&](auto& body) {
                const std::shared_ptr<VehicleManager> vehicles = m_server->GetVehicleManager();
                vehicle = vehicles ? vehicles->GetById(body.vehicleId).lock() : nullptr;
                if (vehicle)
                    player->ApplyVehicleSync(body);
            });
            if (!vehicle)
                return;
            if (streamer && !vehicle->GetCell().expired())
                streamer->GetGrid()->Move(vehicle, vehicle->GetPosition());
            break;
        }
        case packets::OnFootSyncId:
            applied = ApplySync<packets::OnFootSyncPacket>(message, [&](auto& body) {
                const bool spawns = player->IsDead() && body.health > 0.0f;
                if (spawns)
                {
                    // The spawn sends the player its rotation: one that cannot
                    // be sent refuses the sync before any script hears of it.
                    const Eigen::Quaternionf rotation = body.transform.rotation.value_or(player->GetRotation());
                    ThrowIfNaN4(rotation.w(), rotation.x(), rotation.y(), rotation.z());
                }
                if ((taken = AllowStateChange(*player, entities::PlayerStates::OnFoot, spawns)))
                    player->ApplyOnFootSync(body);
            });
            break;
        case packets::PassengerSyncId:
            applied = ApplySync<packets::PassengerSync>(message, [&](auto& body) {
                if ((taken = AllowStateChange(*player, entities::PlayerStates::InVehiclePassenger, false)))
                    player->ApplyPassengerSync(body);
            });
            break;
        case packets::MountedGunSyncId:
            applied = ApplySync<packets::MountedGunSync>(message, [&](auto& body) {
                if ((taken = AllowStateChange(*player, entities::PlayerStates::InMountedGun, false)))
                    player->ApplyMountedGunSync(body);
            });
            break;
        case packets::StuntPositionSyncId:
            applied = ApplySync<packets::StuntPosSyncPacket>(message, [&](auto& body) {
                if ((taken = AllowStateChange(*player, entities::PlayerStates::StuntPos, false)))
                    player->ApplyStuntPosSync(body);
            });
            break;
        default:
            break;
        }
        if (!applied || !taken)
            return;
        if (streamer)
            streamer->GetGrid()->UpdatePlayer(player);
    }

    void NetGame::SetAnnounce(bool announce)
    {
        m_announce = announce;
        m_server->GetConfigManager()->SetValue<bool>("Server", "Announce", announce);
        steam::Api().EnableHeartbeats(announce);
    }

    void NetGame::SetPassword(const std::string& password)
    {
        m_peer->SetIncomingPassword(password.empty() ? nullptr : password.data(), static_cast<int>(password.size()));
        m_server->GetConfigManager()->SetValue<std::string>("Server", "Password", password);
    }

    void NetGame::Kick(const RakNet::SystemAddress& address, const std::string& reason)
    {
        // The peer answers an unassigned address with its own GUID.
        if (address == RakNet::UNASSIGNED_SYSTEM_ADDRESS)
            return;
        const RakNet::RakNetGUID guid = m_peer->GetGuidFromSystemAddress(address);
        if (guid == RakNet::UNASSIGNED_RAKNET_GUID || guid == m_peer->GetMyGUID())
            return;

        // [text reason]
        RakNet::BitStream arguments;
        packets::WriteText(arguments, reason);
        SendRpcStream(rpcs::KickRpc, arguments, guid);
        m_peer->CloseConnection(guid, true, 0, LOW_PRIORITY);
    }

    namespace
    {
        const std::string ChatFloodKick = "You were kicked for flooding the chat";

        std::string Amount(double value)
        {
            return WithThousands(static_cast<uint64_t>(value));
        }
    }

    bool NetGame::Allow(entities::Player& player, Allowance& allowance, size_t bytes, const std::string& kind,
        const std::string& limit, const std::string& kickReason)
    {
        const auto now = Allowance::Clock::now();
        const Allowance::Verdict verdict = allowance.Take(bytes, now);
        if (verdict == Allowance::Verdict::Allowed)
            return true;
        const RakNet::SystemAddress address = m_peer->GetSystemAddressFromGuid(player.GetGuid());
        const std::string sender = address.ToString(true, ':');
        if (m_messageLog.Admit(kind, sender, SeverityLevel::warning, now))
            VLOG(warning) << kind << " from " << util::Printable(player.GetName()) << " (" << sender << "): more than "
                          << limit;
        if (verdict == Allowance::Verdict::Flooding && !kickReason.empty())
        {
            VLOG(warning) << "Kicked " << util::Printable(player.GetName()) << " (" << sender << "): " << kickReason;
            Kick(address, kickReason);
        }
        return false;
    }

    bool NetGame::AllowChat(entities::Player& player, size_t bytes)
    {
        static const std::string limit = Amount(ChatLimits.messagesPerSecond) + " lines or " +
            Amount(ChatLimits.bytesPerSecond) + " bytes a second";
        return Allow(player, player.GetChatAllowance(), bytes, "Dropped chat lines", limit, ChatFloodKick);
    }

    bool NetGame::AllowSeatCall(entities::Player& player)
    {
        static const std::string limit = Amount(SeatCallLimits.messagesPerSecond) + " a second";
        return Allow(player, player.GetSeatCallAllowance(), 0, "Dropped vehicle seat calls", limit);
    }

    bool NetGame::AllowStateChange(entities::Player& player, entities::PlayerStates state, bool spawns)
    {
        // Syncs that keep the state fire nothing and are never held back.
        if (player.GetState() == state && !spawns)
            return true;
        return AllowEvent(player, EventMessage::StateChangingSync);
    }

    bool NetGame::AllowEvent(entities::Player& player, EventMessage kind)
    {
        // By kind, as EventMessage lists them.
        static const std::array<std::string, EventMessageLimits.size()> kinds{
            "Dropped death reports",
            "Dropped checkpoint calls",
            "Dropped script messages",
            "Dropped module-loaded notices",
            "Dropped syncs that change state",
        };
        const size_t index = static_cast<size_t>(kind);
        const std::string limit = Amount(EventMessageLimits[index].messagesPerSecond) + " a second";
        return Allow(player, player.GetEventAllowance(kind), 0, kinds[index], limit);
    }

    void NetGame::LoadBans()
    {
        m_bans.Load(BansPath(*m_server));
    }

    void NetGame::SaveBans()
    {
        m_bans.Save(BansPath(*m_server), Bans::Clock::now());
    }

    bool NetGame::AddBanEntry(const SteamID& id)
    {
        return m_bans.Set().insert(id).second;
    }

    void NetGame::SendChat(const std::string& text, const Colour& colour, RakNet::RakNetGUID guid, bool allBut)
    {
        rpcs::SendChatRpc(*this, text, colour, guid, allBut);
    }

    void NetGame::SendModuleFiles(const std::string& module, const std::vector<ClientScript>& files,
        RakNet::RakNetGUID guid)
    {
        // [text module][u32 count], then per file, unaligned:
        // [bit is-init][u32 path length][path][u32 text length][text]
        RakNet::BitStream arguments;
        packets::WriteText(arguments, module);
        arguments.Write(static_cast<uint32_t>(files.size()));
        for (const ClientScript& file : files)
        {
            arguments.Write(file.isInit);
            arguments.Write(static_cast<uint32_t>(file.path.size()));
            arguments.Write(file.path.data(), static_cast<unsigned int>(file.path.size()));
            arguments.Write(static_cast<uint32_t>(file.text.size()));
            arguments.Write(file.text.data(), static_cast<unsigned int>(file.text.size()));
        }
        SendRpcStream(rpcs::ClientScriptFilesRpc, arguments, guid);
    }

    void NetGame::SendModuleUnload(const std::string& module)
    {
        // [text module]
        RakNet::BitStream arguments;
        packets::WriteText(arguments, module);
        BroadcastRpc(rpcs::ModuleUnloadedRpc, arguments);
    }

    void NetGame::SendWeatherSeverity(uint32_t value, RakNet::RakNetGUID guid)
    {
        rpcs::SendValueRpc(*this, rpcs::WeatherSeverityRpc, value, guid);
    }

    void NetGame::SendMoney(uint32_t money, RakNet::RakNetGUID guid)
    {
        rpcs::SendValueRpc(*this, rpcs::MoneyRpc, money, guid);
    }

    void NetGame::SendEnableCollision(uint32_t group, RakNet::RakNetGUID guid)
    {
        rpcs::SendValueRpc(*this, rpcs::EnableCollisionGroupRpc, group, guid);
    }

    void NetGame::SendDisableCollision(uint32_t group, RakNet::RakNetGUID guid)
    {
        rpcs::SendValueRpc(*this, rpcs::DisableCollisionGroupRpc, group, guid);
    }

    void NetGame::OnValidateAuthTicketResponse(const steam::ValidateAuthTicketResponse& response)
    {
        const std::shared_ptr<PlayerManager> players = m_server->GetPlayerManager();
        const std::shared_ptr<entities::Player> player =
            players ? players->GetBySteamId(SteamID(response.steamId)).lock() : nullptr;
        if (!player)
        {
            // The player left before the answer came.
            steam::Api().EndAuthSession(response.steamId);
            return;
        }

        const RakNet::SystemAddress address = m_peer->GetSystemAddressFromGuid(player->GetGuid());
        if (m_bans.Set().count(SteamID(response.ownerSteamId)) != 0)
            Kick(address, "The owner of this account is banned from this server");
        else if (response.authSessionResponse == 0)
            player->Authenticate();
        else
            Kick(address, "SteamTicket failed authentication through Steam servers");
    }
}
