#include "world/EntityFixture.h"

#include "net/RpcIds.h"
#include "net/packets/VehiclePackets.h"
#include "scripting/EventIds.h"
#include "support/LogCapture.h"

#include "BitStream.h"

#include <gtest/gtest.h>

namespace
{
    using vesk::Vector3;
    using vesk::entities::StreamableObject;
    namespace events = vesk::events;
    namespace rpcs = vesk::rpcs;

    class EntityStreaming : public ::testing::Test, protected vesk::test::EntityFixture
    {
    };

    TEST_F(EntityStreaming, VehicleStreamsInWithItsSpawnAndOutWhenThePlayerWalksAway)
    {
        auto player = AddPlayer(1, Vector3::Zero());
        auto vehicle = AddVehicle(Vector3(100.0f, 0.0f, 0.0f));
        services->sender.sent.clear();

        GetStreamer().UpdatePlayer(player);
        ASSERT_EQ(SentTo(1), (std::vector<uint32_t>{rpcs::VehicleSpawnRpc}));
        RakNet::BitStream spawn;
        vehicle->MakeSpawnPacket().Serialize(spawn);
        EXPECT_EQ(services->sender.sent.back().bytes, vesk::test::BytesOf(spawn));

        player->StorePosition(Vector3(700.0f, 0.0f, 0.0f));
        GetGrid().UpdatePlayer(player);
        GetStreamer().UpdatePlayer(player);
        EXPECT_EQ(SentTo(1), (std::vector<uint32_t>{rpcs::VehicleSpawnRpc, rpcs::VehicleDeleteRpc}));
        EXPECT_EQ(services->sender.sent.back().bytes, (std::vector<uint8_t>{0, 0, 0, uint8_t(vehicle->GetId())}));

        // Disabled: never streamed in.
        vehicle->SetEnabled(false);
        player->StorePosition(Vector3::Zero());
        GetGrid().UpdatePlayer(player);
        GetStreamer().UpdatePlayer(player);
        EXPECT_FALSE(player->IsStreamedTo(vehicle));
    }

    // A script may move a player before its client ever syncs: leaving must
    // still find it in the grid and stream it out of the others.
    TEST_F(EntityStreaming, PlayerMovedByAScriptChangesCellBeforeItsFirstSync)
    {
        auto viewer = AddPlayer(1, Vector3(5000.0f, 0.0f, 0.0f));
        auto moved = AddPlayer(2, Vector3::Zero());
        moved->SetPosition(Vector3(5010.0f, 0.0f, 0.0f));
        EXPECT_EQ(moved->GetCell().lock(), GetGrid().FindCell(GetGrid().GetCellId(5010.0f, 0.0f)));
        GetStreamer().UpdatePlayer(viewer);
        ASSERT_TRUE(viewer->IsStreamedTo(moved));

        vesk::test::LogCapture log;
        GetGrid().RemovePlayer(moved);
        EXPECT_EQ(log.Text().find("doesn't belong to a cell"), std::string::npos) << log.Text();
        EXPECT_FALSE(viewer->IsStreamedTo(moved));
    }

    TEST_F(EntityStreaming, PlayerInAVehicleIsMeasuredFromTheVehicleAndSeenAsFarAsItIs)
    {
        auto viewer = AddPlayer(1, Vector3::Zero());
        auto driver = AddPlayer(2, Vector3(900.0f, 0.0f, 0.0f));
        auto vehicle = AddVehicle(Vector3(100.0f, 0.0f, 0.0f));
        vehicle->SetStreamDistance(50.0f);
        driver->OnEnterVehicle(vehicle->GetId(), true, 0);

        EXPECT_EQ(GetStreamer().GetStreamPosition(*driver), Vector3(100.0f, 0.0f, 0.0f));
        EXPECT_EQ(GetStreamer().GetStreamDistanceSquared(*driver), 2500.0f);
        // 100 away from the viewer: beyond the vehicle's 50.
        GetStreamer().UpdatePlayer(viewer);
        EXPECT_FALSE(viewer->IsStreamedTo(driver));

        vehicle->SetStreamDistance(500.0f);
        GetStreamer().UpdatePlayer(viewer);
        EXPECT_TRUE(viewer->IsStreamedTo(driver));
        EXPECT_TRUE(viewer->IsStreamedTo(vehicle));

        // Out of the vehicle: measured from itself again, 900 away.
        driver->OnExitVehicle();
        GetStreamer().UpdatePlayer(viewer);
        EXPECT_FALSE(viewer->IsStreamedTo(driver));
    }

    TEST_F(EntityStreaming, CheckpointAndVehicleCallsReachOnlyAPlayerSender)
    {
        auto player = AddPlayer(1);
        auto checkpoint = checkpoints.Create(vesk::packets::CheckpointCreateInfo());
        auto vehicle = AddVehicle();
        services->scripts.fired.clear();

        // A connection that never joined.
        checkpoint->OnPlayerEnter();
        RakNet::BitStream entry;
        vesk::packets::EnterVehicleArguments{}.Serialize(entry);
        vehicle->OnEnterVehicle(entry);
        EXPECT_TRUE(services->scripts.fired.empty());
        EXPECT_TRUE(vehicle->GetOccupantSet().empty());

        services->rpcSender = player;
        checkpoint->OnPlayerEnter();
        checkpoint->OnPlayerExit();
        EXPECT_EQ(services->scripts.Ids(),
            (std::vector<uint32_t>{events::PlayerEnterCheckpoint, events::PlayerExitCheckpoint}));
        const auto& arguments = services->scripts.fired.front().arguments;
        EXPECT_EQ(arguments.at(0).first, "checkpoint");
        EXPECT_EQ(std::get<std::weak_ptr<StreamableObject>>(arguments.at(0).second).lock(), checkpoint);
        EXPECT_EQ(std::get<std::weak_ptr<StreamableObject>>(arguments.at(1).second).lock(), player);

        RakNet::BitStream seat;
        vesk::packets::SeatArguments gun;
        gun.seat = 3;
        gun.Serialize(seat);
        vehicle->OnEnterMountedGun(seat);
        EXPECT_EQ(player->GetSeat(), 3);
        EXPECT_EQ(player->GetVehicleId(), vehicle->GetId());
    }
}
