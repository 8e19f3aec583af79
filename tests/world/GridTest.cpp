/*
 * Tests the spatial grid that sorts streamable objects into square cells on the ground plane. The
 * cell size is a power of two derived from the stream distance, and a coordinate's cell index is
 * floor((c + 16384) / size), with NaN, infinite and huge inputs held inside the int32 range. Cells
 * are made on the first Add and kept once empty, and Move changes a cell's membership only when a
 * boundary is crossed. Remove finds the cell from the position it is given. Removing a player
 * streams it out of its viewers and streams everything out of it. SendRpcToStreamedPlayers reaches
 * only live players of the entity's world.
 */
#include "world/Grid.h"

#include "world/Fakes.h"
#include "support/LogCapture.h"
#include "world/Player.h"
#include "world/World.h"

#include "BitStream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace
{
    using vesk::CellID;
    using vesk::Grid;
    using vesk::Vector3;
    using vesk::entities::ObjectType;
    using vesk::entities::Player;
    using vesk::entities::StreamableObject;
    using vesk::test::MakeEntity;
    using vesk::test::MakePlayer;

    // Places a point on the ground at x and z; y is left at zero and plays no part in cells.
    Vector3 At(float x, float z) { return Vector3(x, 0.0f, z); }

    TEST(Grid, CellSizeIsTheSmallestPowerOfTwoAtLeastTheStreamDistance)
    {
        // Each row is a distance and its expected size; 513 is past 512 and so takes 1024, and the
        // size never exceeds 2^31, as (2^30)+1 and both maximums show.
        const std::pair<int64_t, float> cases[] = {
            {500, 512.0f},
            {512, 512.0f},
            {513, 1024.0f},
            {1, 1.0f},
            {2, 2.0f},
            {3, 4.0f},
            {int64_t(1) << 30, 1073741824.0f},
            {(int64_t(1) << 30) + 1, 2147483648.0f},
            {std::numeric_limits<int32_t>::max(), 2147483648.0f},
            {std::numeric_limits<int64_t>::max(), 2147483648.0f},
            // Zero or less has no meaningful cell: the magnitude counts, and
            // zero is taken as the default distance.
            {0, 512.0f},
            {-500, 512.0f},
            {-513, 1024.0f},
            {std::numeric_limits<int32_t>::min(), 2147483648.0f},
            {std::numeric_limits<int64_t>::min(), 2147483648.0f},
        };
        for (const auto& [distance, size] : cases)
            EXPECT_EQ(Grid::CellSizeFor(distance), size) << distance;
    }

    TEST(Grid, CellIdsCountFromMinus16384InCellSizedSteps)
    {
        // A distance of 500 gives 512-wide cells.
        const Grid grid(nullptr, 500);
        // The index is floor((c + 16384) / 512): 100 gives 16484 / 512 = 32.2, so 32; -1 gives
        // 31.998, so 31; -16384 - 513 gives -513 / 512, so -2.
        const std::pair<float, int32_t> cases[] = {
            {-16385.0f, -1}, {-16384.0f, 0}, {-1.0f, 31}, {0.0f, 32}, {100.0f, 32}, {511.0f, 32}, {512.0f, 33},
            {-16384.0f - 512.0f, -1}, {-16384.0f - 513.0f, -2},
        };
        for (const auto& [coordinate, index] : cases)
        {
            EXPECT_EQ(grid.GetCellId(coordinate, 0.0f).x, index) << coordinate;
            EXPECT_EQ(grid.GetCellId(0.0f, coordinate).y, index) << coordinate;
        }
        // Height plays no part: the second coordinate is the world's z.
        EXPECT_EQ(grid.GetCellId(0.0f, 600.0f), (CellID{32, 33}));
    }

    // The grid multiplies by the reciprocal of the cell size, a power of two:
    // the same cell as dividing, in single precision, for any coordinate.
    TEST(Grid, CellIdsAreThoseOfDividingByTheCellSize)
    {
        // A fixed seed keeps the random coordinates the same on every run.
        std::mt19937 random(3);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        // Distances run from the smallest cell up to the largest size, 2^31.
        for (const int64_t distance : {int64_t(1), int64_t(3), int64_t(500), int64_t(70000), int64_t(1) << 31})
        {
            const Grid grid(nullptr, distance);
            const float size = Grid::CellSizeFor(distance);
            // Scales run from near zero to near the float maximum, where adding 16384 is lost to
            // rounding.
            for (const float scale : {1.0e-30f, 1.0f, 600.0f, 16384.0f, 1.0e6f, 1.0e12f, 3.0e38f})
            {
                for (int i = 0; i < 2000; ++i)
                {
                    const float x = unit(random) * scale;
                    const float z = unit(random) * scale;
                    const CellID id = grid.GetCellId(x, z);
                    const float column = std::floor((x + 16384.0f) / size);
                    const float row = std::floor((z + 16384.0f) / size);
                    // Quotients past about 2e9 fall outside int32, where the cast would be
                    // undefined, so only in-range indices are compared.
                    if (std::abs(column) < 2.0e9f)
                        EXPECT_EQ(id.x, static_cast<int32_t>(column)) << x << " over " << size;
                    if (std::abs(row) < 2.0e9f)
                        EXPECT_EQ(id.y, static_cast<int32_t>(row)) << z << " over " << size;
                }
            }
        }
    }

    TEST(Grid, CellIdsOfHostileCoordinatesStayInRange)
    {
        // Cells of size 1, so 1e30 cannot fit in an index.
        const Grid grid(nullptr, 1);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        // NaN goes to the lowest index, like negative overflow.
        const std::pair<float, int32_t> cases[] = {
            {nan, std::numeric_limits<int32_t>::min()},
            {inf, std::numeric_limits<int32_t>::max()},
            {-inf, std::numeric_limits<int32_t>::min()},
            {1e30f, std::numeric_limits<int32_t>::max()},
            {-1e30f, std::numeric_limits<int32_t>::min()},
        };
        for (const auto& [coordinate, index] : cases)
            EXPECT_EQ(grid.GetCellId(coordinate, coordinate), (CellID{index, index})) << coordinate;
    }

    TEST(Grid, AddingMakesTheCellOnDemandAndRemovingLeavesIt)
    {
        Grid grid(nullptr, 500);
        const CellID id = grid.GetCellId(10.0f, 10.0f);
        // No cell exists before anything is added.
        EXPECT_EQ(grid.FindCell(id), nullptr);

        auto first = MakeEntity();
        auto second = MakeEntity(ObjectType::StaticObject);
        grid.Add(first, At(10.0f, 10.0f));
        auto cell = grid.FindCell(id);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->GetId(), id);
        EXPECT_EQ(first->GetCellId(), id);
        EXPECT_EQ(first->GetCell().lock(), cell);

        // 500 on x is still column 32 (16884 / 512 = 32.98), so the same cell is reused.
        grid.Add(second, At(500.0f, 0.0f));
        EXPECT_EQ(grid.FindCell(id), cell);
        EXPECT_EQ(cell->GetObjects().size(), 2u);

        // Both removals pass the first position, which lies in the same cell as the second
        // object's.
        grid.Remove(first, At(10.0f, 10.0f));
        grid.Remove(second, At(10.0f, 10.0f));
        // A cell that has been emptied stays in the grid.
        EXPECT_EQ(grid.FindCell(id), cell);
        EXPECT_TRUE(cell->GetObjects().empty());
    }

    TEST(Grid, MovesChangeSetsOnlyWhenACellBoundaryIsCrossed)
    {
        Grid grid(nullptr, 500);
        auto object = MakeEntity();
        grid.Add(object, At(0.0f, 0.0f));
        auto home = grid.FindCell(grid.GetCellId(0.0f, 0.0f));

        // 511 gives 16895 / 512 = 32.998, still column 32, so nothing changes.
        grid.Move(object, At(511.0f, 100.0f));
        EXPECT_EQ(object->GetCell().lock(), home);
        EXPECT_EQ(home->GetObjects().count(object), 1u);

        // 512 gives exactly 16896 / 512 = 33: a new column.
        grid.Move(object, At(512.0f, 100.0f));
        auto next = grid.FindCell(CellID{33, 32});
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(object->GetCell().lock(), next);
        EXPECT_EQ(home->GetObjects().count(object), 0u);
        EXPECT_EQ(next->GetObjects().count(object), 1u);
    }

    TEST(Grid, PlayersArePlacedByTheirCameraWhileCameraStreaming)
    {
        Grid grid(nullptr, 500);
        auto player = std::make_shared<Player>(nullptr, RakNet::UNASSIGNED_RAKNET_GUID);
        player->StorePosition(Vector3(0.0f, 0.0f, 0.0f));
        // The camera is at x 2000, z -2000 while the player stands at the origin.
        player->SetCameraPosition(Vector3(2000.0f, 50.0f, -2000.0f));

        grid.AddPlayer(player);
        // Without camera streaming, the player's own position places it, at 32, 32.
        EXPECT_EQ(player->GetCellId(), (CellID{32, 32}));

        player->SetCameraStreaming(true);
        grid.UpdatePlayer(player);
        // 18384 / 512 = 35.9 and 14384 / 512 = 28.1 give the camera's cell, 35, 28.
        EXPECT_EQ(player->GetCellId(), (CellID{35, 28}));
        EXPECT_EQ(grid.FindCell(CellID{32, 32})->GetObjects().count(player), 0u);

        grid.RemovePlayer(player);
        // Removal takes the player out of the cell it was last placed in.
        EXPECT_EQ(grid.FindCell(CellID{35, 28})->GetObjects().count(player), 0u);
    }

    TEST(Grid, AnObjectKeepsItsCellWhenItsPositionChangesWithoutAMove)
    {
        // Checkpoints are never moved: removal looks at the current position,
        // so the cell the checkpoint was added to still lists it.
        Grid grid(nullptr, 500);
        auto checkpoint = MakeEntity(ObjectType::Checkpoint);
        auto neighbour = MakeEntity();
        grid.Add(checkpoint, At(0.0f, 0.0f));
        // Makes cell 33, 32 exist, so the stale removal below finds a real cell.
        grid.Add(neighbour, At(1000.0f, 0.0f));

        // 1000 gives 17384 / 512 = 33.95, column 33: the neighbour's cell, not the checkpoint's.
        grid.Remove(checkpoint, At(1000.0f, 0.0f));
        EXPECT_EQ(checkpoint->GetCellId(), (CellID{32, 32}));
        EXPECT_EQ(grid.FindCell(CellID{32, 32})->GetObjects().count(checkpoint), 1u);
    }

    TEST(Grid, RemovalFromANeverMadeCellLogsTheTypesTextAndStreamsNothingOut)
    {
        // Each type's name appears in its own error text.
        const std::pair<ObjectType, const char*> cases[] = {
            {ObjectType::Player, "Removing player from grid that doesn't belong to a cell"},
            {ObjectType::Vehicle, "Removing vehicle from grid that doesn't belong to a cell"},
            {ObjectType::Checkpoint, "Removing checkpoint from grid that doesn't belong to a cell"},
            {ObjectType::StaticObject, "Removing static object from grid that doesn't belong to a cell"},
        };
        for (const auto& [type, text] : cases)
        {
            Grid grid(nullptr, 500);
            auto object = MakeEntity(type);
            auto viewer = MakeEntity(ObjectType::Player);
            grid.Add(object, At(0.0f, 0.0f));
            // The viewer has the object streamed in before the removal.
            StreamableObject::StreamInTo(viewer, object);

            vesk::test::LogCapture log;
            // 5000 maps to column 41, a cell that was never made, so the removal fails.
            grid.Remove(object, At(5000.0f, 0.0f));
            // Only this one line is logged, prefixed with its level.
            EXPECT_EQ(log.Text(), std::string("[error] ") + text + "\n");
            // A failed removal streams nothing out and leaves the object in its cell.
            EXPECT_TRUE(viewer->IsStreamedTo(object));
            EXPECT_TRUE(object->streamedOut.empty());
            EXPECT_EQ(grid.FindCell(CellID{32, 32})->GetObjects().count(object), 1u);
        }
    }

    TEST(Grid, RemovingAPlayerStreamsItOutOfEveryoneAndEverythingOutOfIt)
    {
        Grid grid(nullptr, 500);
        auto leaving = MakeEntity(ObjectType::Player);
        auto watcherA = MakeEntity(ObjectType::Player);
        auto watcherB = MakeEntity(ObjectType::Player);
        auto vehicle = MakeEntity(ObjectType::Vehicle);
        auto gone = MakeEntity(ObjectType::Checkpoint);
        grid.Add(leaving, At(0.0f, 0.0f));
        // Two players view the leaving one, which in turn views the vehicle and the checkpoint.
        StreamableObject::StreamInTo(watcherA, leaving);
        StreamableObject::StreamInTo(watcherB, leaving);
        StreamableObject::StreamInTo(leaving, vehicle);
        StreamableObject::StreamInTo(leaving, gone);
        // The checkpoint is released while still listed as streamed to the leaving player, so the
        // removal must pass over an entry whose object is gone.
        gone.reset();

        grid.Remove(leaving, At(0.0f, 0.0f));
        EXPECT_TRUE(leaving->GetStreamedTo().empty());
        EXPECT_FALSE(leaving->IsStreamedTo(vehicle));
        // One stream-out per watcher.
        EXPECT_EQ(leaving->streamedOut.size(), 2u);
        EXPECT_FALSE(watcherA->IsStreamedTo(leaving));
        EXPECT_FALSE(watcherB->IsStreamedTo(leaving));
        ASSERT_EQ(vehicle->streamedOut.size(), 1u);
        // The vehicle records the leaving player as the viewer it was streamed out of.
        EXPECT_EQ(vehicle->streamedOut[0], leaving);
        EXPECT_TRUE(vehicle->GetStreamedTo().empty());
    }
}

namespace
{
    TEST(Grid, RpcsToStreamedPlayersReachOnlyLivePlayersOfTheEntitysWorld)
    {
        Grid grid(nullptr, 500);
        auto world = std::make_shared<vesk::World>(nullptr, nullptr);
        auto elsewhere = std::make_shared<vesk::World>(nullptr, nullptr);
        auto entity = MakeEntity(ObjectType::Vehicle);
        // Only players in this world may receive the RPC.
        entity->SetWorld(world);

        auto near1 = MakePlayer(1);
        auto near2 = MakePlayer(2);
        auto otherWorld = MakePlayer(3);
        auto noWorld = MakePlayer(4);
        auto gone = MakePlayer(5);
        auto notAPlayer = MakeEntity(ObjectType::Vehicle);
        for (const auto& player : {near1, near2, gone})
            player->SetWorld(world);
        otherWorld->SetWorld(elsewhere);
        notAPlayer->SetWorld(world);
        for (const std::shared_ptr<StreamableObject>& viewer :
             std::initializer_list<std::shared_ptr<StreamableObject>>{near1, near2, otherWorld, noWorld, gone, notAPlayer})
            StreamableObject::StreamInTo(viewer, entity);
        // streamedIn holds shared pointers to the viewers; clearing it lets gone.reset() actually
        // destroy that player.
        entity->streamedIn.clear();
        gone.reset();

        RakNet::BitStream arguments;
        arguments.Write(uint32_t{0xA1B2C3D4});
        vesk::test::RecordingSender sender;
        grid.SendRpcToStreamedPlayers(*entity, sender, 0xCAFA667F, arguments);

        std::set<uint64_t> guids;
        for (const auto& sent : sender.sent)
        {
            EXPECT_EQ(sent.id, 0xCAFA667Fu);
            // Each player receives the arguments as written, the uint32 appearing as A1 B2 C3 D4.
            EXPECT_EQ(sent.bytes, (std::vector<uint8_t>{0xA1, 0xB2, 0xC3, 0xD4}));
            guids.insert(sent.guid);
        }
        // Two sends only: the other-world, no-world, destroyed and non-player viewers get nothing.
        EXPECT_EQ(sender.sent.size(), 2u);
        EXPECT_EQ(guids, (std::set<uint64_t>{1, 2}));

        // An entity without a world sends nothing at all.
        auto homeless = MakeEntity(ObjectType::Vehicle);
        StreamableObject::StreamInTo(near1, homeless);
        sender.sent.clear();
        // near1 views this entity, but because the entity has no world, nothing is sent.
        grid.SendRpcToStreamedPlayers(*homeless, sender, 0xCAFA667F, arguments);
        EXPECT_TRUE(sender.sent.empty());
    }
}
