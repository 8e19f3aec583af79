// Which entity an entry to the 'next' one takes: each once, spawned before or
// after the entry was asked for, and never one the server took away.
#include "lib/SpawnList.h"

#include "net/packets/EntityPackets.h"
#include "net/packets/VehiclePackets.h"
#include "support/ReceivedMessages.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
    using namespace vesk;
    using tools::Spawn;
    using tools::SpawnList;

    template <class Packet>
    tools::ReceivedMessage Message(const Packet& packet)
    {
        RakNet::BitStream arguments;
        packet.Serialize(arguments);
        return test::ReceivedRpc(Packet::Rpc, &arguments);
    }

    tools::ReceivedMessage Checkpoint(RakNet::NetworkID networkId, uint32_t id)
    {
        packets::CheckpointSpawnPacket spawn;
        spawn.networkId = networkId;
        spawn.info.id = id;
        return Message(spawn);
    }

    tools::ReceivedMessage Vehicle(RakNet::NetworkID networkId, uint32_t id)
    {
        packets::SpawnVehicle spawn;
        spawn.networkId = networkId;
        spawn.info.id = id;
        return Message(spawn);
    }

    template <class Packet>
    tools::ReceivedMessage Despawn(uint32_t id)
    {
        Packet despawn;
        despawn.id = id;
        return Message(despawn);
    }

    TEST(SpawnList, NextTakesEachEntityOnceInTheOrderTheySpawned)
    {
        SpawnList spawns;
        spawns.Take(Vehicle(10, 0));
        spawns.Take(Checkpoint(20, 0));
        spawns.Take(Checkpoint(21, 1));
        EXPECT_EQ(spawns.TakeNext(Spawn::Kind::Checkpoint), RakNet::NetworkID(20));
        EXPECT_EQ(spawns.TakeNext(Spawn::Kind::Checkpoint), RakNet::NetworkID(21));
        EXPECT_EQ(spawns.TakeNext(Spawn::Kind::Checkpoint), std::nullopt);
        // One spawned after the others were taken.
        spawns.Take(Checkpoint(22, 2));
        EXPECT_EQ(spawns.TakeNext(Spawn::Kind::Checkpoint), RakNet::NetworkID(22));
        // Kinds are counted apart: the vehicle that came first is still there.
        EXPECT_EQ(spawns.TakeNext(Spawn::Kind::Vehicle), RakNet::NetworkID(10));
        EXPECT_EQ(spawns.TakeNext(Spawn::Kind::Vehicle), std::nullopt);
    }

    TEST(SpawnList, EntitiesTakenAwayOrAlreadyEnteredAreNotOffered)
    {
        SpawnList spawns;
        spawns.Take(Checkpoint(20, 0));
        spawns.Take(Checkpoint(21, 1));
        spawns.Take(Vehicle(30, 1));
        spawns.Take(Vehicle(31, 2));
        // A despawn names the entity by id, within its kind.
        spawns.Take(Despawn<packets::CheckpointDespawnPacket>(0));
        spawns.Take(Despawn<packets::DeleteVehiclePacket>(2));
        EXPECT_EQ(spawns.TakeNext(Spawn::Kind::Checkpoint), RakNet::NetworkID(21));
        EXPECT_EQ(spawns.TakeNext(Spawn::Kind::Checkpoint), std::nullopt);
        // Entered by its network id, then streamed in again.
        spawns.MarkTaken(30);
        spawns.Take(Vehicle(30, 1));
        EXPECT_EQ(spawns.TakeNext(Spawn::Kind::Vehicle), std::nullopt);
    }
}
