#pragma once

#include "net/RpcIds.h"
#include "net/packets/Packet.h"
#include "shared/Colour.h"
#include "shared/SteamID.h"

#include "RakNetTypes.h"

#include <cstdint>
#include <string>

namespace vesk::packets
{
    // The answer to an accepted join: who the newcomer is, its world's time
    // and weather, its network id and the rates at which to send syncs.
    class InitPacket : public Packet
    {
    public:
        static constexpr uint32_t Rpc = rpcs::InitRpc;

        uint32_t id = 0;
        SteamID steamId;
        std::string name;
        Colour colour;
        float time = 0.0f;
        float timeStep = 0.0f;
        float weatherSeverity = 0.0f;
        RakNet::NetworkID networkId = RakNet::UNASSIGNED_NETWORK_ID;
        uint32_t vehicleSyncRate = 75;
        uint32_t onFootSyncRate = 120;
        uint32_t passengerSyncRate = 1000;
        uint32_t mountedGunSyncRate = 250;
        uint32_t stuntPositionSyncRate = 350;

        bool Serialize(RakNet::BitStream& stream) const override;
        // Returns whether every field was in the message.
        bool Deserialize(RakNet::BitStream& stream) override;
    };
}
