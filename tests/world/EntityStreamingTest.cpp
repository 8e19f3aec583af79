/*
 * Tests that the streamer sends a vehicle's spawn when the vehicle comes within a player's reach,
 * and its delete when the player moves away. They also check that a spawn built once still
 * reflects later changes for new viewers, and that a player sitting in a vehicle takes its stream
 * position and distance from that vehicle. The fixture supplies players, vehicles, the grid and
 * the streamer, and records every RPC in services->sender.sent. Each test therefore clears or
 * filters that log before comparing RPC ids and bytes. After a player moves, the grid is updated
 * before the streamer so streaming works from the player's new cell.
 */
#include "world/EntityFixture.h"

#include "net/RpcIds.h"
#include "net/packets/VehiclePackets.h"
#include "scripting/EventIds.h"
#include "support/LogCapture.h"

#include "BitStream.h"

#include <gtest/gtest.h>

#include <functional>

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
        // Drops the RPCs sent while adding the player and vehicle, so SentTo(1) below lists only
        // what this streaming pass sent.
        services->sender.sent.clear();

        GetStreamer().UpdatePlayer(player);
        // ASSERT stops the test here, because the byte check below reads back() of the log and
        // needs the spawn to be there.
        ASSERT_EQ(SentTo(1), (std::vector<uint32_t>{rpcs::VehicleSpawnRpc}));
        RakNet::BitStream spawn;
        vehicle->MakeSpawnPacket().Serialize(spawn);
        // The expected bytes are serialized from a fresh spawn packet, so the sent payload is
        // checked against the vehicle's current state rather than against a fixed table.
        EXPECT_EQ(services->sender.sent.back().bytes, vesk::test::BytesOf(spawn));

        player->StorePosition(Vector3(700.0f, 0.0f, 0.0f));
        // The grid goes first: the player's cell must follow the stored position before the
        // streamer looks for what is near it.
        GetGrid().UpdatePlayer(player);
        GetStreamer().UpdatePlayer(player);
        EXPECT_EQ(SentTo(1), (std::vector<uint32_t>{rpcs::VehicleSpawnRpc, rpcs::VehicleDeleteRpc}));
        // The delete payload is compared as four bytes with the id in the last one, which holds
        // only while the id fits in one byte.
        EXPECT_EQ(services->sender.sent.back().bytes, (std::vector<uint8_t>{0, 0, 0, uint8_t(vehicle->GetId())}));

        // Disabled: never streamed in.
        vehicle->SetEnabled(false);
        // Back at the origin, 100 from the vehicle, where the first pass streamed it in.
        player->StorePosition(Vector3::Zero());
        GetGrid().UpdatePlayer(player);
        GetStreamer().UpdatePlayer(player);
        EXPECT_FALSE(player->IsStreamedTo(vehicle));
    }

    // A vehicle's spawn is written once and kept for the players that stream
    // it in later: whatever changed in between, in the vehicle or in those
    // who sit in it, shows in the later spawn.
    TEST(VehicleSpawn, ALaterViewerReceivesWhatChangedSinceTheFirstViewer)
    {
        using Vehicle = vesk::entities::Vehicle;
        using Player = vesk::entities::Player;
        // One row per change made between the two viewers' passes; each row runs in its own
        // fixture.
        struct Case
        {
            const char* what;
            // Before the first viewer's pass; the occupant is seated first
            // when seated is set.
            bool seated;
            std::function<void(Vehicle&, std::shared_ptr<Player>&)> change;
            // Whether the second viewer's spawn bytes must differ from the first viewer's.
            bool differs;
        };
        const Case cases[] = {
            {"nothing", false, [](Vehicle&, std::shared_ptr<Player>&) {}, false},
            {"nothing, occupied", true, [](Vehicle&, std::shared_ptr<Player>&) {}, false},
            {"a driver's sync", false,
                [](Vehicle& vehicle, std::shared_ptr<Player>&) {
                    vesk::packets::VehicleSyncBody body;
                    body.transform.position = Vector3(120.0f, 3.0f, 0.0f);
                    body.transform.linearVelocity = Vector3(0.0f, 0.0f, 8.0f);
                    body.vehicleHealth = 0.5f;
                    vehicle.ApplyDriverSync(body);
                },
                true},
            {"health to -0", false, [](Vehicle& vehicle, std::shared_ptr<Player>&) { vehicle.SetHealth(-0.0f); }, true},
            {"colours", false,
                [](Vehicle& vehicle, std::shared_ptr<Player>&) {
                    vehicle.SetColors(vesk::Colour(1, 2, 3), vesk::Colour(4, 5, 6));
                },
                true},
            {"mass", false, [](Vehicle& vehicle, std::shared_ptr<Player>&) { vehicle.SetMass(1234.0f); }, true},
            {"invulnerable", false, [](Vehicle& vehicle, std::shared_ptr<Player>&) { vehicle.SetInvulnerable(true); }, true},
            {"angle", false,
                [](Vehicle& vehicle, std::shared_ptr<Player>&) {
                    // Eigen takes w first, so this is w = 0, x = 1: a half turn about x.
                    vehicle.SetAngle(Eigen::Quaternionf(0.0f, 1.0f, 0.0f, 0.0f));
                },
                true},
            {"a player gets in", false,
                [](Vehicle& vehicle, std::shared_ptr<Player>& occupant) {
                    occupant->OnEnterVehicle(vehicle.GetId(), true, 0);
                },
                true},
            {"the occupant's model", true,
                [](Vehicle&, std::shared_ptr<Player>& occupant) { occupant->SetModelId(60); }, true},
            {"the occupant leaves the server", true,
                [](Vehicle&, std::shared_ptr<Player>& occupant) { occupant.reset(); }, true},
        };
        // A fresh fixture per row keeps RPC logs, ids and occupants from leaking between rows.
        for (const Case& test : cases)
        {
            SCOPED_TRACE(test.what);
            vesk::test::EntityFixture fixture;
            auto first = fixture.AddPlayer(1, Vector3::Zero());
            auto vehicle = fixture.AddVehicle(Vector3(100.0f, 0.0f, 0.0f));
            // Guid 3, far from both viewers; only spawns sent to guids 1 and 2 are checked.
            auto occupant = fixture.AddPlayer(3, Vector3(5000.0f, 0.0f, 5000.0f));
            if (test.seated)
                occupant->OnEnterVehicle(vehicle->GetId(), false, 2);
            // Collects, in send order, the payload of every spawn RPC sent to the given guid.
            const auto spawnTo = [&fixture](uint64_t guid) {
                std::vector<std::vector<uint8_t>> spawns;
                for (const auto& sent : fixture.services->sender.sent)
                {
                    if (sent.guid == guid && sent.id == rpcs::VehicleSpawnRpc)
                        spawns.push_back(sent.bytes);
                }
                return spawns;
            };

            fixture.GetStreamer().UpdatePlayer(first);
            // Runs after the first viewer has its spawn and before the second joins, so any
            // difference between the two spawns comes from this change alone.
            test.change(*vehicle, occupant);
            // About 112 from the vehicle, which the checks below require to be within reach.
            auto second = fixture.AddPlayer(2, Vector3(0.0f, 0.0f, 50.0f));
            fixture.GetStreamer().UpdatePlayer(second);

            RakNet::BitStream now;
            vehicle->MakeSpawnPacket().Serialize(now);
            const auto toFirst = spawnTo(1);
            const auto toSecond = spawnTo(2);
            // Exactly one spawn each: the second viewer's pass must not send the spawn to the
            // first viewer again.
            ASSERT_EQ(toFirst.size(), 1u);
            ASSERT_EQ(toSecond.size(), 1u);
            // The second viewer must see the vehicle as it is now, whatever changed in between.
            EXPECT_EQ(toSecond[0], vesk::test::BytesOf(now));
            // With differs false, the kept spawn must be byte-identical; with true, it must have
            // been rebuilt.
            EXPECT_EQ(toSecond[0] != toFirst[0], test.differs);
        }
    }

    // A script may move a player before its client ever syncs: leaving must
    // still find it in the grid and stream it out of the others.
    TEST_F(EntityStreaming, PlayerMovedByAScriptChangesCellBeforeItsFirstSync)
    {
        auto viewer = AddPlayer(1, Vector3(5000.0f, 0.0f, 0.0f));
        auto moved = AddPlayer(2, Vector3::Zero());
        // SetPosition moves the player as a script would, with no client sync yet.
        moved->SetPosition(Vector3(5010.0f, 0.0f, 0.0f));
        // The cell must already follow the move, to the one holding x = 5010.
        EXPECT_EQ(moved->GetCell().lock(), GetGrid().FindCell(GetGrid().GetCellId(5010.0f, 0.0f)));
        GetStreamer().UpdatePlayer(viewer);
        // The two players are ten apart, so the viewer must have the moved player streamed in
        // before removal is checked.
        ASSERT_TRUE(viewer->IsStreamedTo(moved));

        vesk::test::LogCapture log;
        GetGrid().RemovePlayer(moved);
        // That log line would mean the grid looked for the player in a cell that does not hold it.
        EXPECT_EQ(log.Text().find("doesn't belong to a cell"), std::string::npos) << log.Text();
        // Removing the player from the grid must also stream it out of its viewers.
        EXPECT_FALSE(viewer->IsStreamedTo(moved));
    }

    TEST_F(EntityStreaming, PlayerInAVehicleIsMeasuredFromTheVehicleAndSeenAsFarAsItIs)
    {
        auto viewer = AddPlayer(1, Vector3::Zero());
        auto driver = AddPlayer(2, Vector3(900.0f, 0.0f, 0.0f));
        auto vehicle = AddVehicle(Vector3(100.0f, 0.0f, 0.0f));
        // Set before the driver enters; the streamer reads it through the driver below.
        vehicle->SetStreamDistance(50.0f);
        driver->OnEnterVehicle(vehicle->GetId(), true, 0);

        // The driver's own position at x = 900 is ignored while it sits in the vehicle.
        EXPECT_EQ(GetStreamer().GetStreamPosition(*driver), Vector3(100.0f, 0.0f, 0.0f));
        // 50 squared: the vehicle's stream distance, not the player's.
        EXPECT_EQ(GetStreamer().GetStreamDistanceSquared(*driver), 2500.0f);
        // 100 away from the viewer: beyond the vehicle's 50.
        GetStreamer().UpdatePlayer(viewer);
        EXPECT_FALSE(viewer->IsStreamedTo(driver));

        vehicle->SetStreamDistance(500.0f);
        GetStreamer().UpdatePlayer(viewer);
        EXPECT_TRUE(viewer->IsStreamedTo(driver));
        // The same pass also streams the vehicle itself in.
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
        // Clears the events fired while the player, checkpoint and vehicle were created.
        services->scripts.fired.clear();

        // A connection that never joined.
        checkpoint->OnPlayerEnter();
        RakNet::BitStream entry;
        // Default enter arguments, serialized as a client would send them.
        vesk::packets::EnterVehicleArguments{}.Serialize(entry);
        vehicle->OnEnterVehicle(entry);
        // With no player set as rpcSender, neither call fires an event or seats anyone.
        EXPECT_TRUE(services->scripts.fired.empty());
        EXPECT_TRUE(vehicle->GetOccupantSet().empty());

        // From here on, calls are handled as coming from this player.
        services->rpcSender = player;
        checkpoint->OnPlayerEnter();
        checkpoint->OnPlayerExit();
        EXPECT_EQ(services->scripts.Ids(),
            (std::vector<uint32_t>{events::PlayerEnterCheckpoint, events::PlayerExitCheckpoint}));
        // The arguments of the enter event, which fires first.
        const auto& arguments = services->scripts.fired.front().arguments;
        EXPECT_EQ(arguments.at(0).first, "checkpoint");
        // Entities are passed as weak pointers, so lock() yields the live checkpoint and then the
        // player.
        EXPECT_EQ(std::get<std::weak_ptr<StreamableObject>>(arguments.at(0).second).lock(), checkpoint);
        EXPECT_EQ(std::get<std::weak_ptr<StreamableObject>>(arguments.at(1).second).lock(), player);

        RakNet::BitStream seat;
        vesk::packets::SeatArguments gun;
        gun.seat = 3;
        gun.Serialize(seat);
        // Seats the player at the gun's seat in this vehicle, as the next two checks show.
        vehicle->OnEnterMountedGun(seat);
        EXPECT_EQ(player->GetSeat(), 3);
        EXPECT_EQ(player->GetVehicleId(), vehicle->GetId());
    }
}
