// Feeds arbitrary bytes to the readers of the entity packets and of the
// arguments of the client's vehicle calls. The first byte picks the reader;
// the rest is the message. Whatever a reader makes of it must write out again
// and read back complete. The last form takes a driver's vehicle sync, whose
// floats the client chooses, into a vehicle spawn as the server does.
#include "net/packets/EntityPackets.h"
#include "net/packets/SyncPackets.h"
#include "net/packets/VehiclePackets.h"

#include "BitStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
    using namespace vesk::packets;

    template <class P>
    void ReadBack(RakNet::BitStream& message)
    {
        P read;
        read.Deserialize(message);
        RakNet::BitStream written;
        if (!read.Serialize(written))
            std::abort();
        P again;
        if (!again.Deserialize(written) || written.GetReadOffset() != written.GetNumberOfBitsUsed())
            std::abort();
    }

    void SyncIntoSpawn(RakNet::BitStream& message)
    {
        VehicleSync sync;
        sync.hasPlayerId = false;
        if (!sync.Deserialize(message))
            return;
        SpawnVehicle spawn;
        const TransformComponent& transform = sync.body.transform;
        if (transform.position)
            spawn.info.position = *transform.position;
        if (transform.rotation)
            spawn.info.angle = *transform.rotation;
        if (transform.linearVelocity)
            spawn.info.linearVelocity = *transform.linearVelocity;
        if (transform.angularVelocity)
            spawn.info.angularVelocity = *transform.angularVelocity;
        spawn.info.health = sync.body.vehicleHealth;
        RakNet::BitStream written;
        spawn.Serialize(written);
        SpawnVehicle again;
        if (!again.Deserialize(written))
            std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    RakNet::BitStream message(const_cast<uint8_t*>(data + 1), static_cast<unsigned int>(size - 1), false);
    switch (data[0] % 7)
    {
    case 0:
        ReadBack<SpawnVehicle>(message);
        break;
    case 1:
        ReadBack<CheckpointSpawnPacket>(message);
        break;
    case 2:
        ReadBack<StaticObjectSpawnPacket>(message);
        break;
    case 3:
        ReadBack<StaticObjectTransformPacket>(message);
        break;
    case 4:
        ReadBack<EnterVehicleArguments>(message);
        break;
    case 5:
        ReadBack<SeatArguments>(message);
        break;
    default:
        SyncIntoSpawn(message);
        break;
    }
    return 0;
}
