#include "world/Player.h"

namespace vesk::entities
{
    Player::Player(Server* server, const RakNet::RakNetGUID& guid) : m_server(server), m_guid(guid) {}

    void Player::StreamIn(const std::shared_ptr<StreamableObject>& viewer) {}

    void Player::StreamOut(const std::shared_ptr<StreamableObject>& viewer) {}

    void Player::SetWeatherSeverity(float weatherSeverity)
    {
        m_weatherSeverity = weatherSeverity;
    }
}
