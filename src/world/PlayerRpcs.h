#pragma once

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

    private:
        Player* m_player;
    };
}
