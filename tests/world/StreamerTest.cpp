/*
 * Tests the streamer's pass over each player. It checks which objects enter and leave a viewer's
 * stream by horizontal distance, world, enabled flag and grid cell, the order of stream-ins and
 * stream-outs, and when passes run. StreamerTest places network-less players by hand in the
 * streamer's grid and calls UpdatePlayer directly. StreamerPoolTest instead runs whole passes
 * through Update over a real PlayerManager with loopback clients, and checks player order and the
 * bytes a viewer's client receives. ExpectedBits spells out those frames field by field.
 */
#include "world/Streamer.h"

#include "net/ExpectedBits.h"
#include "net/packets/AgentSpawnPacket.h"
#include "shared/Timer.h"
#include "world/Fakes.h"
#include "world/Grid.h"
#include "world/Player.h"
#include "world/PlayerFixture.h"
#include "world/PlayerManager.h"
#include "world/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using vesk::Streamer;
    using vesk::Vector3;
    using vesk::World;
    using vesk::entities::ObjectType;
    using vesk::entities::Player;
    using vesk::entities::StreamableObject;
    using vesk::test::ExpectedBits;
    using vesk::test::FakeEntity;
    using vesk::test::MakeEntity;
    using vesk::test::MakePlayer;

    // One millisecond in the units Update and GetLastPass take, so 500 * Ms is half a second.
    constexpr int64_t Ms = 10000;

    // Players without a network in one world, placed in the streamer's grid;
    // the default stream distance 500 gives cells of 512.
    class StreamerTest : public ::testing::Test
    {
    protected:
        std::shared_ptr<Player> Place(const Vector3& position, std::shared_ptr<World> in = nullptr)
        {
            // A new guid per placed player, counting up from 1001.
            auto player = MakePlayer(++m_guid);
            player->StorePosition(position);
            player->SetWorld(in ? in : world);
            // Added to the grid after its position and world are set, so it is filed under the
            // cell of its stored position.
            streamer.GetGrid()->AddPlayer(player);
            // Held here so that every placed player lives until the test ends.
            m_players.push_back(player);
            return player;
        }

        void MoveTo(const std::shared_ptr<Player>& player, const Vector3& position)
        {
            player->StorePosition(position);
            // The grid reads the stored position only when told, so every move also calls the
            // grid's UpdatePlayer. The no-cell test relies on skipping this.
            streamer.GetGrid()->UpdatePlayer(player);
        }

        // Null means no player manager. The distance 500 sets the grid's cell size.
        Streamer streamer{nullptr, 500};
        std::shared_ptr<World> world = std::make_shared<World>(nullptr, nullptr);

    private:
        uint64_t m_guid = 1000;
        std::vector<std::shared_ptr<Player>> m_players;
    };

    TEST_F(StreamerTest, RangeIsTheObjectsDistanceInTheHorizontalPlaneEdgeIncluded)
    {
        struct Case
        {
            const char* what;
            Vector3 position;
            float distance;
            bool seen;
        };
        // Worked cases: (-300, 0, -400) is 300² + 400² = 250000 = 500² away, so it is seen even
        // from a neighbouring cell. Height is ignored. At x = 2000 with cells of 512 the other
        // lies in cell 3 against the viewer's 0, beyond the viewer's cell and its neighbours, so
        // its distance of 5000 does not help.
        const Case cases[] = {
            {"exactly 500 away", Vector3(500.0f, 0.0f, 0.0f), 500.0f, true},
            {"500.01 away", Vector3(500.01f, 0.0f, 0.0f), 500.0f, false},
            {"500 away in a neighbouring cell", Vector3(-300.0f, 0.0f, -400.0f), 500.0f, true},
            {"height does not count", Vector3(300.0f, 5000.0f, 400.0f), 500.0f, true},
            {"straight above", Vector3(0.0f, -9000.0f, 0.0f), 500.0f, true},
            {"its own short distance", Vector3(0.0f, 0.0f, 150.0f), 100.0f, false},
            {"its own long distance", Vector3(0.0f, 0.0f, 900.0f), 1000.0f, true},
            {"in range but beyond the nine cells", Vector3(2000.0f, 0.0f, 0.0f), 5000.0f, false},
        };
        for (const auto& c : cases)
        {
            auto viewer = Place(Vector3(0.0f, 0.0f, 0.0f));
            auto other = Place(c.position);
            // The range tested is the other object's own stream distance, not the viewer's.
            other->SetStreamDistance(c.distance);
            streamer.UpdatePlayer(viewer);
            EXPECT_EQ(viewer->IsStreamedTo(other), c.seen) << c.what;
            EXPECT_FALSE(viewer->IsStreamedTo(viewer)) << c.what;
            // Moved away from every other case's viewer.
            MoveTo(viewer, Vector3(-10000.0f, 0.0f, -10000.0f));
            MoveTo(other, Vector3(10000.0f, 0.0f, 10000.0f));
        }
    }

    TEST_F(StreamerTest, EachSideIsSeenAsFarAsItsOwnDistanceReaches)
    {
        // 300 apart. shy reaches only 100, so it is not streamed to nearSighted. nearSighted's own
        // distance covers 300, so shy sees it.
        auto nearSighted = Place(Vector3(0.0f, 0.0f, 0.0f));
        auto shy = Place(Vector3(300.0f, 0.0f, 0.0f));
        shy->SetStreamDistance(100.0f);
        streamer.UpdatePlayer(nearSighted);
        streamer.UpdatePlayer(shy);
        EXPECT_FALSE(nearSighted->IsStreamedTo(shy));
        EXPECT_TRUE(shy->IsStreamedTo(nearSighted));
    }

    TEST_F(StreamerTest, ObjectsOfAnotherWorldAreNeverStreamedAndLeaveWhenTheyChangeWorld)
    {
        auto elsewhere = std::make_shared<World>(nullptr, nullptr);
        auto viewer = Place(Vector3(0.0f, 0.0f, 0.0f));
        auto stranger = Place(Vector3(10.0f, 0.0f, 0.0f), elsewhere);
        auto neighbour = Place(Vector3(20.0f, 0.0f, 0.0f));
        streamer.UpdatePlayer(viewer);
        EXPECT_FALSE(viewer->IsStreamedTo(stranger));
        EXPECT_TRUE(viewer->IsStreamedTo(neighbour));

        neighbour->SetWorld(elsewhere);
        EXPECT_TRUE(viewer->IsStreamedTo(neighbour)) << "a change of world waits for the pass";
        // Only this pass drops the neighbour that changed world.
        streamer.UpdatePlayer(viewer);
        EXPECT_FALSE(viewer->IsStreamedTo(neighbour));

        // An object whose world is gone is left as it is, even disabled.
        auto doomed = std::make_shared<World>(nullptr, nullptr);
        auto ghost = Place(Vector3(30.0f, 0.0f, 0.0f), doomed);
        // Streamed in by hand, then disabled, and then its world is dropped. The pass leaves it
        // in, so an object whose world is gone is not touched.
        StreamableObject::StreamInTo(viewer, ghost);
        ghost->SetEnabled(false);
        doomed.reset();
        streamer.UpdatePlayer(viewer);
        EXPECT_TRUE(viewer->IsStreamedTo(ghost));

        // So is a player whose world is gone.
        viewer->SetWorld(elsewhere);
        streamer.UpdatePlayer(viewer);
        EXPECT_TRUE(viewer->IsStreamedTo(stranger));
        elsewhere.reset();
        MoveTo(stranger, Vector3(9000.0f, 0.0f, 0.0f));
        streamer.UpdatePlayer(viewer);
        EXPECT_TRUE(viewer->IsStreamedTo(stranger));
    }

    TEST_F(StreamerTest, DisablingTakesEffectAtTheNextPassForEveryViewer)
    {
        auto object = Place(Vector3(0.0f, 0.0f, 0.0f));
        std::vector<std::shared_ptr<Player>> viewers = {
            Place(Vector3(10.0f, 0.0f, 0.0f)), Place(Vector3(0.0f, 0.0f, 10.0f)), Place(Vector3(-10.0f, 0.0f, 0.0f))};
        for (const auto& viewer : viewers)
            streamer.UpdatePlayer(viewer);
        ASSERT_EQ(object->GetStreamedTo().size(), 3u);

        // Disabling does nothing to the viewer sets until each viewer's next pass.
        object->SetEnabled(false);
        EXPECT_EQ(object->GetStreamedTo().size(), 3u);
        for (const auto& viewer : viewers)
            streamer.UpdatePlayer(viewer);
        EXPECT_TRUE(object->GetStreamedTo().empty());

        object->SetEnabled(true);
        for (const auto& viewer : viewers)
            streamer.UpdatePlayer(viewer);
        EXPECT_EQ(object->GetStreamedTo().size(), 3u);
    }

    TEST_F(StreamerTest, ObjectsInCellsLeftBehindGoButObjectsWithoutACellStay)
    {
        auto viewer = Place(Vector3(0.0f, 0.0f, 0.0f));
        auto traveller = Place(Vector3(100.0f, 0.0f, 0.0f));
        // Never added to the grid, so it has no cell. Streamed in by hand, it is left alone by the
        // pass.
        auto unplaced = MakePlayer(1);
        unplaced->SetWorld(world);
        StreamableObject::StreamInTo(viewer, unplaced);
        streamer.UpdatePlayer(viewer);
        ASSERT_TRUE(viewer->IsStreamedTo(traveller));

        // Far beyond the nine cells: the range test never sees it again.
        traveller->SetStreamDistance(100000.0f);
        MoveTo(traveller, Vector3(5000.0f, 0.0f, 0.0f));
        streamer.UpdatePlayer(viewer);
        EXPECT_FALSE(viewer->IsStreamedTo(traveller));
        EXPECT_TRUE(viewer->IsStreamedTo(unplaced));
    }

    TEST_F(StreamerTest, APlayerWithNoCellAroundItKeepsWhatItHas)
    {
        auto viewer = Place(Vector3(0.0f, 0.0f, 0.0f));
        auto other = Place(Vector3(10.0f, 0.0f, 0.0f));
        streamer.UpdatePlayer(viewer);
        ASSERT_TRUE(viewer->IsStreamedTo(other));

        // Its grid position moves where no cell was ever made; the grid has not
        // been told.
        viewer->StorePosition(Vector3(8000.0f, 0.0f, 8000.0f));
        // With no cell at its position, the pass changes nothing rather than streaming everything
        // out.
        streamer.UpdatePlayer(viewer);
        EXPECT_TRUE(viewer->IsStreamedTo(other));
    }

    TEST_F(StreamerTest, AStreamingCameraPlacesThePlayer)
    {
        auto viewer = Place(Vector3(0.0f, 0.0f, 0.0f));
        auto atCamera = Place(Vector3(3000.0f, 0.0f, 0.0f));
        // The camera at 2900 is 100 from atCamera at 3000 and far from the viewer's own position.
        // With camera streaming on, the grid update files the viewer at the camera, and atCamera
        // comes in.
        viewer->SetCameraPosition(Vector3(2900.0f, 0.0f, 0.0f));
        viewer->SetCameraStreaming(true);
        streamer.GetGrid()->UpdatePlayer(viewer);
        streamer.UpdatePlayer(viewer);
        EXPECT_TRUE(viewer->IsStreamedTo(atCamera));
    }

    // Records stream-ins and stream-outs in the order they happen.
    class LoggingEntity : public FakeEntity
    {
    public:
        // log is held by reference and must outlive the entity.
        LoggingEntity(std::string name, std::vector<std::string>& log) : m_name(std::move(name)), m_log(log) {}

        // The viewer is not recorded; only the order of calls matters.
        void StreamIn(const std::shared_ptr<StreamableObject>& viewer) override { m_log.push_back("in " + m_name); }
        void StreamOut(const std::shared_ptr<StreamableObject>& viewer) override { m_log.push_back("out " + m_name); }

    private:
        std::string m_name;
        std::vector<std::string>& m_log;
    };

    TEST_F(StreamerTest, APlayersStreamInsComeBeforeItsStreamOuts)
    {
        auto viewer = Place(Vector3(0.0f, 0.0f, 0.0f));
        std::vector<std::string> log;
        std::vector<std::shared_ptr<LoggingEntity>> entities;
        // Six entities at the origin with distance 500, all in the viewer's own cell.
        for (const char* name : {"a", "b", "c", "d", "e", "f"})
        {
            auto entity = std::make_shared<LoggingEntity>(name, log);
            entity->SetStreamDistance(500.0f);
            entity->SetWorld(world);
            streamer.GetGrid()->Add(entity, Vector3::Zero());
            entities.push_back(entity);
        }
        // Half of them are streamed and then disabled; the other half are new.
        for (std::size_t i = 0; i < 3; ++i)
        {
            StreamableObject::StreamInTo(viewer, entities[i]);
            // Disabled while streamed, these three must go out in the pass. The other three are
            // new and must come in.
            entities[i]->SetEnabled(false);
        }
        log.clear();

        streamer.UpdatePlayer(viewer);
        // Six entries: all three ins first, then the three outs.
        ASSERT_EQ(log.size(), 6u);
        for (std::size_t i = 0; i < 3; ++i)
        {
            EXPECT_EQ(log[i].substr(0, 3), "in ") << i;
            EXPECT_EQ(log[i + 3].substr(0, 4), "out ") << i;
        }
    }

    // Objects in the four cells around the viewer, streamed in by one pass
    // and out by the next: each pass carries them out in the order of their
    // identity, whatever cell they lie in, each once.
    TEST_F(StreamerTest, StreamInsAndOutsFollowTheObjectsIdentityAcrossCells)
    {
        auto viewer = Place(Vector3(0.0f, 0.0f, 0.0f));
        std::vector<std::string> log;
        std::vector<std::shared_ptr<LoggingEntity>> entities;
        std::vector<std::pair<std::shared_ptr<StreamableObject>, std::string>> byIdentity;
        // Four corners around the origin, one in each cell that meets there with cells of 512.
        // Entity i goes to corner i % 4, so consecutive names lie in different cells.
        const float corners[][2] = {{100, 100}, {-100, -100}, {-100, 100}, {100, -100}};
        for (int i = 0; i < 12; ++i)
        {
            const std::string name(1, static_cast<char>('a' + i));
            auto entity = std::make_shared<LoggingEntity>(name, log);
            entity->SetStreamDistance(500.0f);
            entity->SetWorld(world);
            streamer.GetGrid()->Add(entity, Vector3(corners[i % 4][0], 0.0f, corners[i % 4][1]));
            entities.push_back(entity);
            byIdentity.emplace_back(entity, name);
        }
        // owner_before orders the entities by their control blocks, the identity order the pass is
        // expected to follow. The expected log is built in that order.
        std::sort(byIdentity.begin(), byIdentity.end(),
            [](const auto& a, const auto& b) { return a.first.owner_before(b.first); });

        for (const char* way : {"in ", "out "})
        {
            SCOPED_TRACE(way);
            log.clear();
            streamer.UpdatePlayer(viewer);
            std::vector<std::string> expected;
            for (const auto& [entity, name] : byIdentity)
                expected.push_back(way + name);
            EXPECT_EQ(log, expected);
            // After the in pass, disabling every entity makes the next pass stream them all out.
            for (const auto& entity : entities)
                entity->SetEnabled(false);
        }
    }

    TEST_F(StreamerTest, PassesRunFiveHundredMillisecondsAfterTheLastOneEnded)
    {
        // The time of the last pass, set when the streamer is built; every tick is taken relative
        // to it.
        const int64_t start = streamer.GetLastPass();
        struct Tick
        {
            int64_t at;
            bool runs;
        };
        // Worked ticks: 500 ms minus one unit is skipped and 500 runs. 800 is only 300 after that
        // pass and is skipped, while 1100 runs. After the clock goes back, -9600 is 400 after
        // -10000 and is skipped, and -9500 runs.
        const Tick ticks[] = {
            {start + 300 * Ms, false},
            {start + 500 * Ms - 1, false},
            {start + 500 * Ms, true},
            {start + 800 * Ms, false},
            {start + 1100 * Ms, true},
            // A clock set back starts the interval again from its reading.
            {start - 10000 * Ms, false},
            {start - 9600 * Ms, false},
            {start - 9500 * Ms, true},
        };
        for (const auto& tick : ticks)
            EXPECT_EQ(streamer.Update(tick.at), tick.runs) << (tick.at - start) / Ms;
        // The recorded time is that of the last pass that ran.
        EXPECT_EQ(streamer.GetLastPass(), start - 9500 * Ms);
    }

    // The map's cells and the ring around them are found in a flat table,
    // all others in a map: a pass finds its neighbours on both sides of that
    // border, far off the map, and with cells too small for a table.
    TEST(StreamerCells, NeighboursAreFoundOnEitherSideOfTheMapsEdgeAndFarOffIt)
    {
        struct Case
        {
            const char* what;
            // Stream distance, which sets the cell size: 500 gives cells of 512 and 10 gives cells
            // of 16.
            int64_t distance;
            float viewer;
            float other;
        };
        // Cells of 512 (the table holds cells -1 to 64) and of 16 (no table).
        const Case cases[] = {
            {"inside the map", 500, 400.0f, 520.0f},
            {"last cell of the table and the one before it", 500, -16384.0f - 511.0f, -16384.0f - 513.0f},
            {"first cell past the far edge and the one before it", 500, 16384.0f + 511.0f, 16384.0f + 513.0f},
            {"far off the map", 500, 1000400.0f, 1000500.0f},
            {"small cells inside the map", 10, 1.0f, 17.0f},
            {"small cells far off the map", 10, -1.0e5f, -1.0e5f - 10.0f},
        };
        for (const auto& c : cases)
        {
            Streamer streamer(nullptr, c.distance);
            auto world = std::make_shared<World>(nullptr, nullptr);
            auto viewer = MakePlayer(1);
            auto other = MakePlayer(2);
            // The same value on x and z, so both coordinates fall into the same cell index.
            viewer->StorePosition(Vector3(c.viewer, 0.0f, c.viewer));
            other->StorePosition(Vector3(c.other, 0.0f, c.other));
            for (const auto& player : {viewer, other})
            {
                player->SetWorld(world);
                streamer.GetGrid()->AddPlayer(player);
            }
            const auto* grid = streamer.GetGrid().get();
            // The two must lie in different cells, so each case makes the pass cross a cell
            // border.
            ASSERT_NE(grid->GetCellId(c.viewer, c.viewer), grid->GetCellId(c.other, c.other)) << c.what;
            streamer.UpdatePlayer(viewer);
            EXPECT_TRUE(viewer->IsStreamedTo(other)) << c.what;
        }
    }

    // A streamer over a real player pool whose clients receive the spawns.
    class StreamerPoolTest : public ::testing::Test
    {
    protected:
        // Hands the streamer's grid to the services; the test later moves players through
        // services->grid.
        StreamerPoolTest() { services->grid = streamer.GetGrid(); }

        struct Joined
        {
            std::unique_ptr<vesk::tools::RpcClient> client;
            std::shared_ptr<Player> player;
        };

        Joined Join(const std::string& name, uint64_t steamId, const Vector3& position)
        {
            Joined joined;
            joined.client = services->Connect();
            // The player joins at the given position, with the guid of its own loopback client.
            joined.player =
                manager.Add(vesk::test::JoinRequest(name, steamId, position), services->GuidOf(*joined.client));
            EXPECT_NE(joined.player, nullptr);
            return joined;
        }

        void Pass()
        {
            // Advances by exactly one interval, so Update must run a pass; the ASSERT fails
            // otherwise.
            now += Streamer::PassInterval;
            ASSERT_TRUE(streamer.Update(now));
        }

        std::shared_ptr<vesk::test::TestServices> services = std::make_shared<vesk::test::TestServices>();
        vesk::PlayerManager manager{services};
        Streamer streamer{&manager, 500};
        int64_t now = vesk::Timer::Now();
    };

    TEST_F(StreamerPoolTest, PassesWalkThePlayersInIdOrder)
    {
        std::vector<Joined> joined;
        for (uint64_t i = 0; i < 6; ++i)
            joined.push_back(Join("P" + std::to_string(i), 100 + i, Vector3(float(i), 0.0f, 0.0f)));
        // Freed ids come back most recently freed first, so the ids no longer
        // follow the joins.
        for (std::size_t i : {2u, 0u})
        {
            manager.Remove(services->GuidOf(*joined[i].client));
            joined[i].player.reset();
        }
        joined.push_back(Join("P6", 106, Vector3(6.0f, 0.0f, 0.0f)));
        joined.push_back(Join("P7", 107, Vector3(7.0f, 0.0f, 0.0f)));
        ASSERT_EQ(joined[6].player->GetId(), 0u);
        ASSERT_EQ(joined[7].player->GetId(), 2u);

        auto watched = MakeEntity();
        watched->SetStreamDistance(500.0f);
        watched->SetWorld(services->GetDefaultWorld());
        streamer.GetGrid()->Add(watched, Vector3::Zero());
        // One pass streams the watched object to all six players. streamedIn keeps the order in
        // which the pass walked them.
        Pass();

        std::vector<uint32_t> order;
        for (const auto& viewer : watched->streamedIn)
            order.push_back(std::static_pointer_cast<Player>(viewer)->GetId());
        // Ids 0 to 5 in order, although the surviving players joined with ids 1, 3, 4, 5, 0, 2.
        EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    }

    // The frame of an RPC from a player's network object, spelled out.
    ExpectedBits PlayerFrame(Player& sender, uint32_t rpcId, const ExpectedBits* arguments)
    {
        ExpectedBits frame;
        frame.U8(74).U8(arguments ? 1 : 0).Bit(true).U64(sender.GetNetworkID()).Bit(true).Align().U32(rpcId);
        if (!arguments)
            return frame.U32(0);
        frame.U32(static_cast<uint32_t>(32 + arguments->BitCount())).U32(static_cast<uint32_t>(arguments->BitCount()));
        return frame.Append(*arguments).Align();
    }

    TEST_F(StreamerPoolTest, StreamingSpawnsAndDespawnsPlayersOnTheViewersClient)
    {
        Joined viewer = Join("Viewer", 1, Vector3(0.0f, 0.0f, 0.0f));
        Joined walker = Join("Walker", 2, Vector3(10.0f, 20.0f, 30.0f));
        Joined passenger = Join("Passenger", 3, Vector3(-10.0f, 0.0f, 5.0f));
        // The sync seats the passenger in a vehicle id that no vehicle holds. The spawn frame is
        // still expected to carry that id and seat.
        vesk::packets::PassengerSyncBody seat;
        seat.vehicleId = 0x0A0B0C0D;
        seat.seat = 2;
        seat.transform.position = Vector3(-10.0f, 0.0f, 5.0f);
        passenger.player->ApplyPassengerSync(seat);
        // One pass streams both other players to the viewer and sends their spawns to its client.
        Pass();

        // The viewer's client keeps every frame from the two, by sender.
        std::map<std::pair<uint32_t, RakNet::NetworkID>, std::vector<uint8_t>> frames;
        // Frames that arrive for another sender or RPC are kept in frames, so waiting for one does
        // not lose another. Each wait gives up after five seconds.
        auto waitForFrame = [&](Player& sender, uint32_t rpcId) -> std::vector<uint8_t> {
            const auto key = std::make_pair(rpcId, sender.GetNetworkID());
            if (!frames.count(key))
            {
                viewer.client->WaitFor(
                    [&](const vesk::tools::ReceivedMessage& message) {
                        if (message.id == 74)
                            frames[{message.rpcId, message.networkId}] = message.data;
                        return frames.count(key) != 0;
                    },
                    5s);
            }
            // After a timeout, operator[] yields an empty vector, which fails the comparison.
            return frames[key];
        };

        // Model 51, position, then the vehicle, seat and extra-byte bits.
        ExpectedBits onFoot;
        // onFoot ends in three clear bits. seated sets the vehicle and seat bits, each followed by
        // its value, and clears the last bit.
        onFoot.U32(51).F32(10.0f).F32(20.0f).F32(30.0f).Bits({0, 0, 0});
        ExpectedBits seated;
        seated.U32(51).F32(-10.0f).F32(0.0f).F32(5.0f).Bit(true).U32(0x0A0B0C0D).Bit(true).U8(2).Bit(false);
        EXPECT_EQ(waitForFrame(*walker.player, 0xAEE04210), PlayerFrame(*walker.player, 0xAEE04210, &onFoot).Bytes());
        EXPECT_EQ(waitForFrame(*passenger.player, 0xAEE04210),
            PlayerFrame(*passenger.player, 0xAEE04210, &seated).Bytes());

        // The walker moves 9000 away and the grid is told. The next pass streams it out, and the
        // viewer's client gets the second RPC with no arguments.
        walker.player->StorePosition(Vector3(9000.0f, 0.0f, 0.0f));
        services->grid->UpdatePlayer(walker.player);
        Pass();
        EXPECT_EQ(waitForFrame(*walker.player, 0x5ED9662F), PlayerFrame(*walker.player, 0x5ED9662F, nullptr).Bytes());
        EXPECT_FALSE(viewer.player->IsStreamedTo(walker.player));
        // The passenger, still nearby, stays streamed.
        EXPECT_TRUE(viewer.player->IsStreamedTo(passenger.player));
    }
}
