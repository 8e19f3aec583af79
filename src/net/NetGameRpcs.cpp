#include "net/NetGameRpcs.h"

#include "core/Logging.h"
#include "shared/Printable.h"
#include "core/Server.h"
#include "net/MessageIds.h"
#include "net/NetGame.h"
#include "net/RPC3.h"
#include "net/RpcIds.h"
#include "net/RpcTable.h"
#include "net/packets/WireFormat.h"
#include "net/SteamGameServer.h"
#include "net/packets/InitPacket.h"
#include "net/packets/RequestJoin.h"
#include "scripting/EventIds.h"
#include "scripting/ScriptManager.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/World.h"

#include "BitStream.h"
#include "RakPeerInterface.h"


namespace vesk::rpcs
{
    namespace
    {
        constexpr int32_t ProtocolVersion = 31;
        // What the platform answers for a ticket it cannot read.
        constexpr int InvalidTicketResult = 1;
    }

    void NetGameRpcs::Register(RpcTable& table)
    {
        table.Register(RequestJoinRpc, &NetGameRpcs::OnRequestJoin);
        table.Register(ChatRpc, &NetGameRpcs::OnChat);
        table.Register(ClientNetworkEventRpc, &NetGameRpcs::OnClientNetworkEvent);
        table.Register(ClientModuleLoadedRpc, &NetGameRpcs::OnClientModuleLoaded);
    }

    void NetGameRpcs::OnRequestJoin(RakNet::BitStream& stream)
    {
        NetGame& netGame = *m_netGame;
        const RakNet::SystemAddress address = netGame.GetRpcPlugin()->GetLastSenderAddress();
        const RakNet::RakNetGUID guid = netGame.GetPeer()->GetGuidFromSystemAddress(address);
        // A connection closed for not joining in time, or for its address's
        // limit, goes without a notice, and its connection-lost message may
        // come before a join request still on its way: that request must not
        // make a player whom nothing would ever remove. Only a connection
        // still waiting to join, or one that joined (a second request), goes on.
        if (!netGame.GetPendingConnections().Contains(guid) && !netGame.GetRpcSender())
            return;

        // Fields a short message does not reach keep their defaults; the
        // checks refuse what they must.
        packets::RequestJoin request;
        request.Deserialize(stream);

        if (!ValidateJoinRequest(address, request))
            return;

        Server& server = *netGame.GetServer();
        std::shared_ptr<entities::Player> player = server.GetPlayerManager()->Add(request, guid);
        if (!player)
            return;
        netGame.Joined(guid);
        std::shared_ptr<World> world = player->GetWorld().lock();
        if (!world)
            return;

        packets::InitPacket init;
        init.id = player->GetId();
        init.steamId = player->GetSteamId();
        init.name = player->GetName();
        init.colour = player->GetColour();
        init.time = world->GetTime();
        init.timeStep = world->GetTimeStep();
        init.weatherSeverity = world->GetWeatherSeverity();
        init.networkId = player->GetNetworkID();
        const SyncRates rates = netGame.GetSyncRates();
        init.vehicleSyncRate = static_cast<uint32_t>(rates.vehicle);
        init.onFootSyncRate = static_cast<uint32_t>(rates.onFoot);
        init.passengerSyncRate = static_cast<uint32_t>(rates.passenger);
        init.mountedGunSyncRate = static_cast<uint32_t>(rates.mountedGun);
        init.stuntPositionSyncRate = static_cast<uint32_t>(rates.stuntPosition);
        RakNet::BitStream arguments;
        init.Serialize(arguments);
        netGame.SendRpcStream(packets::InitPacket::Rpc, arguments, guid);

        VLOG(info) << util::Printable(player->GetName()) << " joined the server (" << player->GetIP() << ")";

        if (auto scripts = server.GetScriptManager())
        {
            scripts->SendClientScripts(player);
            scripts->FireEvent(events::PlayerJoin, "player", player);
        }
    }

    bool NetGameRpcs::ValidateJoinRequest(const RakNet::SystemAddress& address, const packets::RequestJoin& request)
    {
        NetGame& netGame = *m_netGame;
        steam::GameServerApi& steam = steam::Api();

        if (request.version != ProtocolVersion)
        {
            netGame.Kick(address, "You are using the wrong version for this server. Try updating your client, or "
                                  "waiting for this server to update.");
            return false;
        }

        // A ticket longer than the buffer was not kept: it counts as one the
        // platform cannot read, and no session is started for it.
        const int result = request.ticketTooLong
            ? InvalidTicketResult
            : steam.BeginAuthSession(request.ticket.data(), static_cast<int>(request.ticketLength),
                  request.steamId.GetId());
        if (result != 0)
        {
            netGame.Kick(address, "SteamTicket failed validation");
            VLOG(info) << "SteamTicket validation failure for " << request.steamId.GetId() << ", ErrorCode: " << result;
            return false;
        }

        if (netGame.GetBans().count(request.steamId) != 0)
        {
            steam.EndAuthSession(request.steamId.GetId());
            // u8 141; one bit clear (refused, not banned now); an empty text.
            RakNet::BitStream notice;
            notice.Write(packets::BanNoticeId);
            notice.Write(false);
            packets::WriteText(notice, "");
            RakNet::RakPeerInterface* peer = netGame.GetPeer();
            peer->Send(&notice, MEDIUM_PRIORITY, RELIABLE, 0, address, false);
            peer->CloseConnection(address, true, 0, LOW_PRIORITY);
            return false;
        }

        if (netGame.GetServer()->GetPlayerManager()->IsNameInUse(request.name))
        {
            steam.EndAuthSession(request.steamId.GetId());
            netGame.Kick(address, "Your name is already in use by another player");
            return false;
        }
        return true;
    }

    // Out: [u32 speaker's player id][text], to everyone, the speaker too.
    void NetGameRpcs::OnChat(RakNet::BitStream& stream)
    {
        packets::FieldReader reader(stream);
        const std::string text = reader.ReadText();
        const std::shared_ptr<entities::Player> speaker = m_netGame->GetRpcSender();
        // A line over the speaker's allowance reaches neither the scripts nor
        // the others: one player's flood would otherwise fill every other
        // player's link, the modules' handlers and the log.
        if (!speaker || !m_netGame->AllowChat(*speaker, text.size()) || !speaker->FireChat(text))
            return;
        RakNet::BitStream line;
        line.Write(speaker->GetId());
        packets::WriteText(line, text);
        m_netGame->BroadcastRpc(ChatRpc, line);
        VLOG(info) << "[chat]: <" << util::Printable(speaker->GetName()) << ">: " << util::Printable(text);
    }

    void NetGameRpcs::OnClientNetworkEvent(RakNet::BitStream& stream)
    {
        packets::FieldReader reader(stream);
        const std::string moduleName = reader.ReadText();
        const auto messageId = reader.Read<uint32_t>();
        if (reader.Exhausted())
            return;
        // Without a sender the value would be dropped; past the sender's
        // allowance it is not read.
        const std::shared_ptr<entities::Player> sender = m_netGame->GetRpcSender();
        auto scripts = m_netGame->GetServer()->GetScriptManager();
        if (!scripts || !sender || !m_netGame->AllowEvent(*sender, EventMessage::ScriptMessage))
            return;
        if (scripts->DeliverClientMessage(moduleName, messageId, stream, sender))
            return;
        const std::string from = m_netGame->GetRpcPlugin()->GetLastSenderAddress().ToString(true, ':');
        static const std::string kind = "Dropped script messages whose value could not be built";
        if (m_netGame->GetMessageLog().Admit(kind, from, SeverityLevel::error, MessageLog::Clock::now()))
            VLOG(error) << kind << ", from " << util::Printable(sender->GetName()) << " (" << from << ") to module "
                        << util::Printable(moduleName);
    }

    void NetGameRpcs::OnClientModuleLoaded(RakNet::BitStream& stream)
    {
        packets::FieldReader reader(stream);
        const std::string moduleName = reader.ReadText();
        if (reader.Exhausted())
            return;
        auto scripts = m_netGame->GetServer()->GetScriptManager();
        const std::shared_ptr<entities::Player> player = m_netGame->GetRpcSender();
        if (scripts && player && m_netGame->AllowEvent(*player, EventMessage::ModuleLoaded))
            scripts->FireClientModuleLoad(moduleName, player);
    }
}
