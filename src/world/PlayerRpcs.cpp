/*
 * Handles a client's report of its own player's death. OnDeath checks that the report came from
 * that player's connection, reads the reason and, for any reason other than the two blameless
 * ones, a killer id. It then fires the PlayerDeath script event if the player's event allowance
 * permits it. Register binds the handler to the death RPC id in the shared RPC table.
 */
#include "world/PlayerRpcs.h"

#include "net/RPC3.h"
#include "net/RpcIds.h"
#include "net/RpcTable.h"
#include "net/packets/WireFormat.h"
#include "scripting/EventIds.h"
#include "scripting/ScriptManager.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "world/PlayerServices.h"

#include "RakPeerInterface.h"

namespace vesk::entities
{
    namespace
    {
        // Deaths without someone to blame.
        constexpr uint32_t NoDamage = 0;
        constexpr uint32_t PhysicsDamage = 1;
    }

    void PlayerRpcs::Register(rpcs::RpcTable& table)
    {
        table.Register(rpcs::DeathRpc, &PlayerRpcs::OnDeath);
    }

    void PlayerRpcs::OnDeath(RakNet::BitStream& stream)
    {
        Player& player = *m_player;
        // Without services or an RPC plug-in there is no sender to check and no script manager to
        // notify, so the report is dropped.
        PlayerServices* services = player.GetServices();
        const auto& rpc = player.GetRpc();
        if (services == nullptr || !rpc)
            return;
        // Any connection could otherwise announce anyone's death.
        const RakNet::RakNetGUID sender = rpc->GetRakPeerInterface()->GetGuidFromSystemAddress(rpc->GetLastSenderAddress());
        if (sender.g != player.GetGuidValue())
            return;

        packets::FieldReader reader(stream);
        const auto reason = reader.Read<uint32_t>();
        // If the reader is exhausted after the reason, the report is dropped and no event fires.
        if (reader.Exhausted())
            return;
        EventValue killer;
        // For example, reason 1 reads nothing more and leaves the killer nil, while reason 7 reads
        // a u32 killer id.
        if (reason != NoDamage && reason != PhysicsDamage)
        {
            const auto killerId = reader.Read<uint32_t>();
            PlayerManager* players = services->GetPlayers();
            // A short body, a missing player manager or an unknown id leaves the killer nil, but
            // the event still fires.
            auto found = reader.Exhausted() || !players ? nullptr : players->GetById(killerId).lock();
            if (found)
                killer = std::weak_ptr<StreamableObject>(found);
        }
        // A module may tell every player of each death: past the player's
        // allowance a report fires nothing.
        ScriptManager* scripts = services->GetScripts();
        if (scripts && services->AllowEvent(player, EventMessage::Death))
        {
            scripts->FireEvent(events::PlayerDeath, EventArguments{
                {"player", std::weak_ptr<StreamableObject>(player.shared_from_this())},
                {"killer", killer},
                {"reason", static_cast<double>(reason)},
            });
        }
    }
}
