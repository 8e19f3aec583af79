#pragma once

#include "shared/Vector.h"
#include "world/StreamableObject.h"
#include "world/UniqueId.h"

#include "RakNetTypes.h"

namespace vesk
{
    class Server;
}

namespace vesk::entities
{
    // The server's entity for one connected client. Weak references to it come
    // from StreamableObject's shared_from_this; it has no second
    // enable_shared_from_this base, which would leave both unset.
    class Player : public StreamableObject, public UniqueId<Player>
    {
    public:
        Player(Server* server, const RakNet::RakNetGUID& guid);

        void StreamIn(const std::shared_ptr<StreamableObject>& viewer) override;
        void StreamOut(const std::shared_ptr<StreamableObject>& viewer) override;
        ObjectType GetObjectType() const override { return ObjectType::Player; }

        RakNet::RakNetGUID GetGuid() const { return m_guid; }

        Vector3 GetPosition() const { return m_position; }
        void SetPosition(const Vector3& position) { m_position = position; }
        Vector3 GetCameraPosition() const { return m_cameraPosition; }
        void SetCameraPosition(const Vector3& position) { m_cameraPosition = position; }
        bool IsCameraStreaming() const { return m_cameraStreaming; }
        void SetCameraStreaming(bool cameraStreaming) { m_cameraStreaming = cameraStreaming; }

        // Where the grid and the streamer place the player: its camera while
        // the client streams around the camera, else the player itself.
        Vector3 GetGridPosition() const { return m_cameraStreaming ? m_cameraPosition : m_position; }

        float GetWeatherSeverity() const { return m_weatherSeverity; }
        // Stores the value and tells the player's client.
        void SetWeatherSeverity(float weatherSeverity);

    private:
        Server* m_server;
        RakNet::RakNetGUID m_guid;
        float m_weatherSeverity = 0.0f;
        Vector3 m_position = Vector3::Zero();
        Vector3 m_cameraPosition = Vector3::Zero();
        bool m_cameraStreaming = false;
    };
}
