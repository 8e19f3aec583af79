#pragma once

namespace RakNet
{
    class BitStream;
}

namespace vesk::rpcs
{
    class RpcTable;
}

namespace vesk::entities
{
    class Player;

    // The player's handler part for the RPCs a client addresses to a player:
    // the parent of the player's network id, so calls to that id land here.
    class PlayerRpcs
    {
    public:
        explicit PlayerRpcs(Player* player) : m_player(player) {}
        virtual ~PlayerRpcs() = default;

        PlayerRpcs(const PlayerRpcs&) = delete;
        PlayerRpcs& operator=(const PlayerRpcs&) = delete;

        Player* GetPlayer() const { return m_player; }

        static void Register(rpcs::RpcTable& table);

        // [u32 reason][u32 killer id unless the reason is 0 or 1]. Only the
        // dying player's own connection may report its death.
        void OnDeath(RakNet::BitStream& stream);

    private:
        Player* m_player;
    };
}
