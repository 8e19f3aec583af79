// What the server does to a player at a script's request, and what it tells
// the clients about it.
#include "world/Player.h"

#include "core/Logging.h"
#include "net/MessageIds.h"
#include "net/RpcIds.h"
#include "net/ServerMessages.h"
#include "net/packets/WireFormat.h"
#include "scripting/EventIds.h"
#include "scripting/ScriptManager.h"
#include "shared/NaNCheck.h"
#include "world/Grid.h"
#include "world/PlayerManager.h"
#include "world/PlayerServices.h"

#include "BitStream.h"
#include "RakPeerInterface.h"

#include <algorithm>
#include <array>
#include <exception>

namespace vesk::entities
{
    namespace
    {
        // SetModelId throws for any model id found in this table and accepts every other id.
        constexpr std::array<int32_t, 34> RefusedModelIds = {4, 7, 10, 13, 14, 24, 28, 29, 31, 35, 37, 41, 43, 46,
            47, 50, 53, 56, 57, 62, 68, 72, 73, 75, 76, 81, 82, 88, 91, 92, 93, 94, 99, 102};
        // GiveWeapon accepts only weapon ids listed here. The table is not sorted, which is fine
        // because Contains searches it linearly.
        constexpr std::array<uint8_t, 23> AcceptedWeaponIds = {2, 4, 5, 6, 11, 13, 14, 16, 17, 26, 28, 31, 32, 43,
            66, 116, 129, 100, 101, 102, 103, 104, 105};
        // Valid slots are 0 to 2. GiveWeapon casts the signed slot to unsigned before comparing,
        // so -1 becomes 4294967295 and fails the same test as 3.
        constexpr uint32_t HighestWeaponSlot = 2;
        // Valid collision groups are 0 to 31. A negative group becomes a large unsigned value in
        // SendCollisionGroup and fails the same bound.
        constexpr uint32_t CollisionGroups = 32;

        // T is deduced from both the table and the value, so the value must have exactly the
        // table's element type. That is int32_t for model ids and uint8_t for weapon ids.
        template <std::size_t N, class T>
        bool Contains(const std::array<T, N>& table, T value)
        {
            return std::find(table.begin(), table.end(), value) != table.end();
        }

        // An absent value becomes std::monostate. Each alternative of the stored variant goes to
        // the EventValue constructor of the same kind.
        EventValue ToEventValue(const std::optional<PlayerValue>& value)
        {
            if (!value)
                return std::monostate();
            return std::visit([](const auto& alternative) { return EventValue(alternative); }, *value);
        }
    }

    // Both the new position and the current rotation are checked before anything is stored, since
    // SendTransform sends both. The position is padded with 0.0f to fit the four-value check. A
    // NaN throws and leaves the old position in place.
    void Player::SetPosition(const Vector3& position)
    {
        ThrowIfNaN4(position.x(), position.y(), position.z(), 0.0f);
        ThrowIfNaN4(m_rotation.w(), m_rotation.x(), m_rotation.y(), m_rotation.z());
        m_position = position;
        SendTransform(m_position, m_rotation);
        // Players near the new place find it only in its new cell, and leaving
        // looks for it there too.
        if (Grid* grid = m_services ? m_services->GetGrid() : nullptr; grid && !GetCell().expired())
            grid->UpdatePlayer(GetSharedPtr());
    }

    // The stored position is checked too because it goes out with the new rotation. Unlike
    // SetPosition, the grid is not touched here.
    void Player::SetAngle(const Eigen::Quaternionf& rotation)
    {
        ThrowIfNaN4(rotation.w(), rotation.x(), rotation.y(), rotation.z());
        ThrowIfNaN4(m_position.x(), m_position.y(), m_position.z(), 0.0f);
        m_rotation = rotation;
        SendTransform(m_position, m_rotation);
    }

    // [f32 health]
    void Player::SetHealth(float health)
    {
        // A NaN throws before the stored health changes.
        ThrowIfNaN(health);
        m_health = health;
        // The health RPC is addressed to this player's own GUID. Without a network game the value
        // is only stored.
        if (shared::NetworkableObject* netGame = m_services ? m_services->GetNetGame() : nullptr)
        {
            RakNet::BitStream arguments;
            arguments.Write(health);
            netGame->SendRpcStream(rpcs::PlayerHealthRpc, arguments, GetGuid());
        }
    }

    // [u32 model id], to the player and then to those who see it.
    void Player::SetModelId(int32_t modelId)
    {
        // A refused id throws before any state changes, so the old model stays.
        if (Contains(RefusedModelIds, modelId))
            throw std::runtime_error("Invalid model id (" + std::to_string(modelId) + ") passed to SetModelId");
        m_modelId = static_cast<uint32_t>(modelId);
        // The model id is kept even when there is no network game, so GetModelId sees it; nothing
        // is sent.
        if (!m_services || !m_services->GetNetGame())
            return;
        RakNet::BitStream arguments;
        arguments.Write(m_modelId);
        // The same argument stream goes first to this player and then to the players the grid
        // streams this one to.
        SendRpcStream(rpcs::PlayerModelRpc, arguments, GetGuid());
        if (Grid* grid = m_services->GetGrid())
            grid->SendRpcToStreamedPlayers(*this, rpcs::PlayerModelRpc, arguments);
    }

    // [u8 slot][u8 weapon id][u16 clip][u16 reserve]
    void Player::GiveWeapon(int32_t slot, const Weapon& weapon)
    {
        // The weapon id and the slot are both checked before anything is sent or stored, so a
        // refused call leaves the inventory unchanged.
        if (!Contains(AcceptedWeaponIds, weapon.id))
            throw std::runtime_error("Invalid weapon id (" + std::to_string(weapon.id) + ") passed to GiveWeapon");
        if (static_cast<uint32_t>(slot) > HighestWeaponSlot)
            throw std::runtime_error("Invalid slot id (" + std::to_string(slot) + ") passed to GiveWeapon");
        if (m_services && m_services->GetNetGame())
        {
            RakNet::BitStream arguments;
            arguments.Write(static_cast<uint8_t>(slot));
            arguments.Write(weapon.id);
            arguments.Write(weapon.clipAmmo);
            arguments.Write(weapon.reserveAmmo);
            SendRpcStream(rpcs::GiveWeaponRpc, arguments, GetGuid());
        }
        // The slot's entry is replaced, so a second weapon given to slot 1 overwrites the first in
        // the server's copy.
        m_inventory[static_cast<uint8_t>(slot)] = weapon;
    }

    void Player::ClearInventory()
    {
        // The clear is sent before the local inventory is emptied. Without a network game only the
        // local copy is cleared.
        if (m_services && m_services->GetNetGame())
        {
            RakNet::BitStream none;
            SendRpcStream(rpcs::ClearInventoryRpc, none, GetGuid());
        }
        m_inventory.clear();
    }

    // [u32 player id][u32 colour as 0xAARRGGBB], to everyone.
    void Player::SetColor(Colour colour)
    {
        // Alpha is forced to 255 before storing, so a colour passed with alpha 0 is kept and
        // broadcast opaque. The 0xAARRGGBB word then always starts with 0xFF.
        colour.a = 255;
        m_colour = colour;
        if (shared::NetworkableObject* netGame = m_services ? m_services->GetNetGame() : nullptr)
        {
            RakNet::BitStream arguments;
            arguments.Write(GetId());
            arguments.Write(m_colour.ToArgb());
            // This is broadcast to every client, not just this player. The player id travels with
            // it so receivers can tell whose colour changed.
            netGame->BroadcastRpc(rpcs::PlayerColourRpc, arguments);
        }
    }

    void Player::SetMoney(int32_t money)
    {
        // The guard makes a PlayerMoneyChange handler's own call to SetMoney throw, instead of
        // re-entering the event.
        if (m_moneyEventGuard)
            throw std::runtime_error("Player:SetMoney cannot be used inside the PlayerMoneyChange event!");
        m_moneyEventGuard = true;
        try
        {
            // Negative amounts are clamped to zero: SetMoney(-50) stores and sends 0, and the
            // event reports new_money as 0.
            const uint32_t amount = money >= 0 ? static_cast<uint32_t>(money) : 0;
            if (ScriptManager* scripts = m_services ? m_services->GetScripts() : nullptr)
            {
                // The event fires before m_money changes, so old_money is the previous balance.
                // FireEvent's result is not consulted, so handlers cannot stop the change.
                scripts->FireEvent(events::PlayerMoneyChange, EventArguments{
                    {"player", std::weak_ptr<StreamableObject>(shared_from_this())},
                    {"new_money", static_cast<double>(amount)},
                    {"old_money", static_cast<double>(m_money)},
                });
            }
            m_money = amount;
            if (shared::NetworkableObject* netGame = m_services ? m_services->GetNetGame() : nullptr)
                rpcs::SendValueRpc(*netGame, rpcs::MoneyRpc, amount, GetGuid());
        }
        catch (...)
        {
            // Whatever a handler or the send throws, the guard is cleared before rethrowing, so
            // one failed call does not lock SetMoney for good.
            m_moneyEventGuard = false;
            throw;
        }
        m_moneyEventGuard = false;
    }

    void Player::SendChatMessage(const std::string& text, const Colour& colour)
    {
        shared::NetworkableObject* netGame = m_services ? m_services->GetNetGame() : nullptr;
        const RakNet::RakNetGUID guid = GetGuid();
        // The unassigned GUID would make the line a broadcast.
        if (netGame && guid != RakNet::UNASSIGNED_RAKNET_GUID)
            rpcs::SendChatRpc(*netGame, text, colour, guid, false);
    }

    void Player::EnableCollision(int32_t group)
    {
        SendCollisionGroup("EnableCollision", rpcs::EnableCollisionGroupRpc, group);
    }

    void Player::DisableCollision(int32_t group)
    {
        SendCollisionGroup("DisableCollision", rpcs::DisableCollisionGroupRpc, group);
    }

    void Player::SendCollisionGroup(const char* caller, uint32_t rpcId, int32_t group)
    {
        // Out-of-range groups, negative ones included after the unsigned cast, are logged and
        // ignored rather than thrown.
        if (static_cast<uint32_t>(group) >= CollisionGroups)
        {
            VLOG(warning) << caller << " called with invalid group. Expected value between 0 and 31.";
            return;
        }
        if (shared::NetworkableObject* netGame = m_services ? m_services->GetNetGame() : nullptr)
            rpcs::SendValueRpc(*netGame, rpcId, static_cast<uint32_t>(group), GetGuid());
    }

    // [bit enable][u32 target player id]
    void Player::SendAutoAim(bool enable, const std::weak_ptr<Player>& target)
    {
        // If the target has expired, or there is no network game, nothing is sent and no error is
        // raised.
        auto other = target.lock();
        if (!other || !m_services || !m_services->GetNetGame())
            return;
        RakNet::BitStream arguments;
        arguments.Write(enable);
        arguments.Write(other->GetId());
        SendRpcStream(rpcs::AutoAimRpc, arguments, GetGuid());
    }

    // [u32 vehicle id][u32 seat]
    void Player::EnterVehicle(uint32_t vehicleId, uint32_t seat)
    {
        // Only a request goes to the client; no server-side vehicle or seat state changes here.
        if (shared::NetworkableObject* netGame = m_services ? m_services->GetNetGame() : nullptr)
        {
            RakNet::BitStream arguments;
            arguments.Write(vehicleId);
            arguments.Write(seat);
            netGame->SendRpcStream(rpcs::EnterVehicleRequestRpc, arguments, GetGuid());
        }
    }

    void Player::SendKickOrBan(RakNet::BitStream& notice, const RakNet::RakNetGUID& guid)
    {
        // Without a peer, neither the notice nor the disconnect happens.
        RakNet::RakPeerInterface* peer = m_services ? m_services->GetPeer() : nullptr;
        if (peer == nullptr)
            return;
        // The notice is queued reliable and ordered before the close is requested, so it is queued
        // ahead of the disconnection.
        peer->Send(&notice, MEDIUM_PRIORITY, RELIABLE_ORDERED, 0, guid, false);
        peer->CloseConnection(guid, true, 0, LOW_PRIORITY);
    }

    // [u8 140][text reason]
    void Player::Kick(const std::string& reason)
    {
        const RakNet::RakNetGUID guid = GetGuid();
        // A player without an assigned GUID has no connection to notify or close, so nothing
        // happens.
        if (guid == RakNet::UNASSIGNED_RAKNET_GUID)
            return;
        RakNet::BitStream notice;
        notice.Write(packets::KickNoticeId);
        packets::WriteText(notice, reason);
        SendKickOrBan(notice, guid);
    }

    // [u8 141][bit 1: banned now][text reason]
    void Player::Ban(const std::string& reason)
    {
        const RakNet::RakNetGUID guid = GetGuid();
        if (guid == RakNet::UNASSIGNED_RAKNET_GUID)
            return;
        // A failure to record the ban is held back so that the notice and the disconnect still go
        // out. It is rethrown afterwards so the caller learns the ban was not stored. Exceptions
        // not derived from std::exception are not caught and skip the disconnect.
        std::exception_ptr unsaved;
        try
        {
            if (m_services)
                m_services->AddBan(m_steamId);
        }
        catch (const std::exception&)
        {
            unsaved = std::current_exception();
        }
        RakNet::BitStream notice;
        notice.Write(packets::BanNoticeId);
        notice.Write(true);
        packets::WriteText(notice, reason);
        SendKickOrBan(notice, guid);
        if (unsaved)
            std::rethrow_exception(unsaved);
    }

    bool Player::FireChat(const std::string& text)
    {
        // Returns true when there is no script manager; otherwise it returns what FireEvent
        // reports for PlayerChat.
        ScriptManager* scripts = m_services ? m_services->GetScripts() : nullptr;
        if (scripts == nullptr)
            return true;
        return scripts->FireEvent(events::PlayerChat, EventArguments{
            {"text", text},
            {"player", std::weak_ptr<StreamableObject>(shared_from_this())},
        });
    }

    void Player::StoreValue(const std::string& key, const std::optional<PlayerValue>& value, bool networked)
    {
        // m_networkedValues counts stored keys flagged as networked. The old entry's flag is taken
        // off the count before the new one is added, so overwriting a networked key with a
        // networked value leaves the count unchanged.
        const bool had = HasNetworkedValues();
        auto found = m_values.find(key);
        if (found != m_values.end() && found->second.networked)
            --m_networkedValues;
        // An absent value erases the key, and erasing a key that is not stored does nothing.
        if (value)
        {
            m_values[key] = StoredValue{*value, networked};
            m_networkedValues += networked ? 1 : 0;
        }
        else if (found != m_values.end())
            m_values.erase(found);
        // PlayerManager is told only when HasNetworkedValues changes across this store. For
        // example, removing the only networked key reports false, and adding a first networked key
        // reports true.
        if (had != HasNetworkedValues())
        {
            if (PlayerManager* players = m_services ? m_services->GetPlayers() : nullptr)
                players->CountValueHolder(HasNetworkedValues());
        }
    }

    void Player::FireValueChange(uint32_t eventId, const std::string& key)
    {
        if (ScriptManager* scripts = m_services ? m_services->GetScripts() : nullptr)
        {
            // The value is read back from the store rather than taken from the caller, so a
            // removed key reaches handlers as std::monostate.
            scripts->FireEvent(eventId, EventArguments{
                {"player", std::weak_ptr<StreamableObject>(shared_from_this())},
                {"key", key},
                {"value", ToEventValue(GetValue(key))},
            });
        }
    }

    void Player::SetValue(const std::string& key, const std::optional<PlayerValue>& value)
    {
        // The key is stored as not networked. A key that was networked before stops counting
        // toward m_networkedValues.
        StoreValue(key, value, false);
        FireValueChange(events::PlayerValueChange, key);
    }

    // The broadcast is one entry as the store holds it after the event: a
    // handler may have changed or removed the value.
    void Player::SetNetworkValue(const std::string& key, const std::optional<PlayerValue>& value)
    {
        StoreValue(key, value, true);
        FireValueChange(events::PlayerNetworkValueChange, key);
        // Without a network game the value is still stored and the event still fires; only the
        // broadcast is skipped.
        if (!m_services || !m_services->GetNetGame())
            return;
        RakNet::BitStream entry;
        WriteValue(entry, key, true);
        BroadcastRpc(rpcs::PlayerNetworkValueRpc, entry);
    }

    std::optional<PlayerValue> Player::GetValue(const std::string& key) const
    {
        // Returns a copy of the stored value, or std::nullopt when the key is absent.
        auto found = m_values.find(key);
        if (found == m_values.end())
            return std::nullopt;
        return found->second.value;
    }
}
