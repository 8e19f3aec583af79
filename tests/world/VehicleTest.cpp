/*
 * Checks vehicle behaviour against a test entity fixture with no network: the respawn and removal
 * timers driven by syncs and ticks, configuration fallbacks, the colour generator, model table
 * lookups, and how setters, respawn and spawn packets treat stored state. The timer tests build a
 * Synced helper that syncs one vehicle once at a fixed start time, then counts the script events
 * that later ticks fire. The state tests use the fixture directly, reading positions, grid cells
 * and the RPC ids sent to a viewer. Static objects and checkpoints are checked against the same
 * grid-following rules.
 */
#include "world/EntityFixture.h"

#include "net/RpcIds.h"
#include "scripting/EventIds.h"
#include "shared/Colour.h"
#include "shared/VehicleTables.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace
{
    using vesk::Colour;
    using vesk::Vector3;
    using vesk::entities::PlayerStates;
    using vesk::entities::StaticObject;
    using vesk::entities::Vehicle;
    namespace events = vesk::events;
    namespace rpcs = vesk::rpcs;

    // Timestamps passed to OnSync and Tick count 10,000,000 units per second, so RespawnsAt(1.5)
    // ticks at t0 + 15,000,000.
    constexpr int64_t Second = 10000000;
    // Used to check that setters throw on NaN and that a NaN health sync leaves a vehicle not
    // destroyed.
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

    class VehicleTimers : public ::testing::Test
    {
    protected:
        // A vehicle under the configuration, synced once at t0.
        struct Synced
        {
            // The order matters: the vehicle is synced before the script log is cleared, so the
            // events from creation and the first sync never count as a respawn.
            explicit Synced(const std::string& config, float health) : fixture(config)
            {
                vehicle = fixture.AddVehicle();
                vehicle->OnSync(health, t0);
                fixture.services->scripts.fired.clear();
            }

            // Whether the tick at t0 + seconds respawned the vehicle.
            bool RespawnsAt(double seconds)
            {
                // The log is not cleared between calls, so only the events fired by this one tick
                // are counted; any event at all, not only a spawn, counts as a respawn.
                const auto before = fixture.services->scripts.fired.size();
                fixture.vehicles.Tick(t0 + static_cast<int64_t>(seconds * Second));
                return fixture.services->scripts.fired.size() > before;
            }

            vesk::test::EntityFixture fixture;
            std::shared_ptr<Vehicle> vehicle;
            // Every tick is timed from this sync time, so RespawnsAt(1.0) means one second after
            // the sync.
            int64_t t0 = 1000 * Second;
        };
    };

    // The destroyed boundary lies between 0.2 and 0.2001. A sync at 0.2 destroys the vehicle and
    // arms the one-second death timer. At 0.9 s nothing fires; at 1.0 s the respawn fires despawn
    // then spawn and clears the destroyed state. A later tick at 10 s does nothing because no new
    // sync has re-armed the timer.
    TEST_F(VehicleTimers, DeathRespawnComesAfterASyncAtOrBelowTheDestroyedHealth)
    {
        Synced destroyed("Vehicle = { DeathRespawnTime = 1 }", 0.2f);
        EXPECT_TRUE(destroyed.vehicle->IsDestroyed());
        EXPECT_FALSE(destroyed.RespawnsAt(0.9));
        EXPECT_TRUE(destroyed.RespawnsAt(1.0));
        EXPECT_EQ(destroyed.fixture.services->scripts.Ids(),
            (std::vector<uint32_t>{events::EntityDespawn, events::EntitySpawn}));
        EXPECT_FALSE(destroyed.vehicle->IsDestroyed());
        EXPECT_FALSE(destroyed.RespawnsAt(10.0));

        // Just above the boundary the vehicle is damaged, not destroyed, so even 100 s later the
        // death timer never fires.
        Synced damaged("Vehicle = { DeathRespawnTime = 1 }", 0.2001f);
        EXPECT_FALSE(damaged.vehicle->IsDestroyed());
        EXPECT_FALSE(damaged.RespawnsAt(100.0));

        // A NaN health does not compare as at or below the threshold, so it does not mark the
        // vehicle destroyed.
        Synced unknown("Vehicle = { DeathRespawnTime = 1 }", NaN);
        EXPECT_FALSE(unknown.vehicle->IsDestroyed());
    }

    TEST_F(VehicleTimers, SettingsFallBackToNeverWhenAbsentAndToTheirDefaultWhenMistyped)
    {
        // With no Vehicle table both timers are Never, so even a tick a million seconds after a
        // zero-health sync respawns nothing.
        Synced absent("", 0.0f);
        EXPECT_EQ(absent.vehicle->GetDeathRespawnTime(), Vehicle::Never);
        EXPECT_EQ(absent.vehicle->GetUnoccupiedRespawnTime(), Vehicle::Never);
        EXPECT_FALSE(absent.RespawnsAt(1e6));

        // Each wrongly typed key falls back to its default: 10 s for the death timer, 45 s for the
        // unoccupied one, and false for DeathRemove, whose number 1 is not read as true.
        Synced mistyped("Vehicle = { DeathRespawnTime = 'soon', UnoccupiedRespawnTime = true, DeathRemove = 1 }",
            0.0f);
        EXPECT_EQ(mistyped.vehicle->GetDeathRespawnTime(), 10u);
        EXPECT_EQ(mistyped.vehicle->GetUnoccupiedRespawnTime(), 45u);
        EXPECT_FALSE(mistyped.vehicle->GetDeathRemove());
        // The death timer (10 s) respawns it first; a respawn waits for a new
        // sync, so the unoccupied timer has nothing left to do.
        EXPECT_FALSE(mistyped.RespawnsAt(9.9));
        EXPECT_TRUE(mistyped.RespawnsAt(10.0));
        EXPECT_FALSE(mistyped.RespawnsAt(45.0));
    }

    TEST_F(VehicleTimers, UnoccupiedZeroRespawnsOnceAfterTheLastOccupantLeavesThenWaitsForASync)
    {
        // With an unoccupied time of 0, the timer starts only when the last occupant leaves. While
        // the driver sits in the vehicle a tick at 5 s does nothing; after RemoveOccupant the same
        // time respawns it. A tick at 6 s then does nothing, since the respawn waits for a new
        // sync.
        Synced vehicle("Vehicle = { UnoccupiedRespawnTime = 0 }", 1.0f);
        auto driver = vehicle.fixture.AddPlayer(1);
        vehicle.vehicle->AddOccupant(driver);
        EXPECT_FALSE(vehicle.RespawnsAt(5.0));
        vehicle.vehicle->RemoveOccupant(driver);
        EXPECT_TRUE(vehicle.RespawnsAt(5.0));
        EXPECT_FALSE(vehicle.RespawnsAt(6.0));

        // A vehicle that was never synced nor occupied does not respawn on a tick, even with a
        // zero unoccupied time.
        vesk::test::EntityFixture neverDriven("Vehicle = { UnoccupiedRespawnTime = 0 }");
        neverDriven.AddVehicle();
        neverDriven.services->scripts.fired.clear();
        neverDriven.vehicles.Tick();
        EXPECT_TRUE(neverDriven.services->scripts.fired.empty());
    }

    TEST_F(VehicleTimers, RemovalByATimerTakesEffectAtTheFollowingTick)
    {
        // UnoccupiedRemove makes the timer fire despawn then remove, instead of a respawn.
        Synced vehicle("Vehicle = { UnoccupiedRespawnTime = 0, UnoccupiedRemove = true }", 1.0f);
        const uint32_t id = vehicle.vehicle->GetId();
        // Dropping the test's own reference leaves the manager as the only owner, so the weak
        // lookup below shows when the manager lets go.
        vehicle.vehicle.reset();
        EXPECT_TRUE(vehicle.RespawnsAt(1.0));
        EXPECT_EQ(vehicle.fixture.services->scripts.Ids(),
            (std::vector<uint32_t>{events::EntityDespawn, events::EntityRemove}));
        // The remove event does not take the vehicle out at once: it is still found until the next
        // Tick call, after which the lookup has expired.
        EXPECT_FALSE(vehicle.fixture.vehicles.GetById(id).expired());
        vehicle.fixture.vehicles.Tick();
        EXPECT_TRUE(vehicle.fixture.vehicles.GetById(id).expired());
    }

    TEST(Vehicle, RandomColoursFollowTheGeneratorFromItsDefaultSeed)
    {
        // The generator is process-wide and other tests of this binary draw
        // from it: the draws are made in a fresh run of the binary (the
        // death-test style that starts it again), which prints them.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        // Only the fresh process's stderr is matched, as a pattern, against this text: the output
        // of two calls giving two colours each, printed as red, green, blue and alpha and
        // separated by semicolons.
        EXPECT_EXIT(
            {
                const auto first = Vehicle::RandomColours();
                const auto second = Vehicle::RandomColours();
                for (const Colour& c : {first.first, first.second, second.first, second.second})
                    std::fprintf(stderr, "%d %d %d %d;", c.r, c.g, c.b, c.a);
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "101 7 112 255;114 8 126 255;176 134 11 255;164 126 10 255;");
    }

    // Model ids are bytes. Id 0 and the ids past the tables that are tried here (92, 200 and 255)
    // give the name "NULL" and mass 0, while 91 reads straight from the tables.
    TEST(Vehicle, ModelLookUpsTakeAnyByte)
    {
        EXPECT_EQ(Vehicle::GetNameByModelId(0), "NULL");
        EXPECT_EQ(Vehicle::GetMassByModelId(0), 0);
        EXPECT_EQ(Vehicle::GetNameByModelId(91), vesk::content::VehicleModelNames[91]);
        EXPECT_EQ(Vehicle::GetMassByModelId(91), vesk::content::VehicleModelMasses[91]);
        for (int id : {92, 200, 255})
        {
            EXPECT_EQ(Vehicle::GetNameByModelId(static_cast<uint8_t>(id)), "NULL");
            EXPECT_EQ(Vehicle::GetMassByModelId(static_cast<uint8_t>(id)), 0);
        }
    }

    // Inheriting the entity fixture gives each test its own default-configured fixture, with
    // AddPlayer, AddVehicle, the grid and the streamer at hand.
    class VehicleState : public ::testing::Test, protected vesk::test::EntityFixture
    {
    };

    TEST_F(VehicleState, RespawnReturnsToTheCreationSettingsAndResendsToViewers)
    {
        auto viewer = AddPlayer(1);
        auto vehicle = AddVehicle(Vector3(10.0f, 0.0f, 10.0f));
        // Streaming the viewer first makes it a recipient of the respawn's delete and spawn RPCs
        // checked below.
        GetStreamer().UpdatePlayer(viewer);
        vehicle->SetPosition(Vector3(400.0f, 0.0f, 10.0f));
        vehicle->SetHealth(0.5f);
        vehicle->SetMass(900.0f);
        EXPECT_EQ(vehicle->GetPosition(), Vector3(400.0f, 0.0f, 10.0f));
        services->sender.sent.clear();

        // Respawn restores the creation position and full health but keeps the changed mass. It
        // sends each viewer a delete followed by a spawn, and the grid cell follows the restored
        // position.
        vehicle->Respawn();
        EXPECT_EQ(vehicle->GetPosition(), Vector3(10.0f, 0.0f, 10.0f));
        EXPECT_EQ(vehicle->GetHealth(), 1.0f);
        EXPECT_EQ(vehicle->GetMass(), 900.0f);
        EXPECT_EQ(SentTo(1), (std::vector<uint32_t>{rpcs::VehicleDeleteRpc, rpcs::VehicleSpawnRpc}));
        EXPECT_EQ(vehicle->GetCellId(), GetGrid().GetCellId(10.0f, 10.0f));
    }

    TEST_F(VehicleState, SettersRefuseNaNsAndStoreOnlyWhatTheyOwn)
    {
        auto vehicle = AddVehicle(Vector3(10.0f, 0.0f, 10.0f));
        // Each setter rejects a NaN in any component by throwing, and the stored health and
        // position are left as they were.
        EXPECT_THROW(vehicle->SetHealth(NaN), std::runtime_error);
        EXPECT_THROW(vehicle->SetMass(NaN), std::runtime_error);
        EXPECT_THROW(vehicle->SetLinearVelocity(Vector3(NaN, 0.0f, 0.0f)), std::runtime_error);
        EXPECT_THROW(vehicle->SetPosition(Vector3(0.0f, NaN, 0.0f)), std::runtime_error);
        EXPECT_THROW(vehicle->SetAngle(Eigen::Quaternionf(NaN, 0.0f, 0.0f, 0.0f)), std::runtime_error);
        EXPECT_EQ(vehicle->GetHealth(), 1.0f);
        EXPECT_EQ(vehicle->GetPosition(), Vector3(10.0f, 0.0f, 10.0f));

        // A teleport and the velocities reach the clients only; the next sync
        // brings them back.
        vehicle->Teleport(Vector3(5000.0f, 0.0f, 5000.0f), Eigen::Quaternionf::Identity());
        vehicle->SetLinearVelocity(Vector3(1.0f, 0.0f, 0.0f));
        EXPECT_EQ(vehicle->GetPosition(), Vector3(10.0f, 0.0f, 10.0f));
        EXPECT_EQ(vehicle->GetLinearVelocity(), Vector3::Zero());

        // A stored position moves the vehicle to its new cell.
        vehicle->SetPosition(Vector3(5000.0f, 0.0f, 5000.0f));
        EXPECT_EQ(vehicle->GetCellId(), GetGrid().GetCellId(5000.0f, 5000.0f));

        const Colour red(255, 0, 0), blue(0, 0, 255);
        // The colours are read back through the spawn packet, compared as ARGB values, since tone1
        // and tone2 are what a new viewer receives.
        vehicle->SetColors(red, blue);
        EXPECT_EQ(vehicle->MakeSpawnPacket().info.tone1.ToArgb(), red.ToArgb());
        EXPECT_EQ(vehicle->MakeSpawnPacket().info.tone2.ToArgb(), blue.ToArgb());
    }

    TEST_F(VehicleState, SpawnPacketListsOccupantsAndDropsThoseThatLeft)
    {
        auto vehicle = AddVehicle();
        auto driver = AddPlayer(1, Vector3::Zero(), "Driver");
        auto passenger = AddPlayer(2, Vector3::Zero(), "Passenger");
        // The vehicle's occupant list picks up players who enter through OnEnterVehicle: the
        // driver in seat 0 and the passenger in seat 3.
        driver->OnEnterVehicle(vehicle->GetId(), true, 0);
        passenger->OnEnterVehicle(vehicle->GetId(), false, 3);

        // Occupants are indexed by player id, so the passenger's entry carries its seat and its
        // model id.
        auto occupants = vehicle->MakeSpawnPacket().info.occupants;
        ASSERT_EQ(occupants.size(), 2u);
        EXPECT_EQ(occupants[passenger->GetId()].seat, uint8_t(3));
        EXPECT_EQ(occupants[passenger->GetId()].modelId, passenger->GetModelId());
        EXPECT_EQ(vehicle->GetDriver(), driver);

        // Dropping the last reference to the passenger leaves an expired entry. The next spawn
        // packet skips it, logs that the list was updated, and prunes it from the occupant set
        // too.
        passenger.reset();
        vesk::test::LogCapture log;
        EXPECT_EQ(vehicle->MakeSpawnPacket().info.occupants.size(), 1u);
        EXPECT_NE(log.Text().find("Hackishly updated occupant list!"), std::string::npos);
        EXPECT_EQ(vehicle->GetOccupantSet().size(), 1u);
    }

    TEST_F(VehicleState, StaticObjectTransformIsCheckedStoredAndFollowedByTheGrid)
    {
        // Static objects differ from vehicles. The spawn packet keeps the angle unnormalised while
        // GetAngle returns it normalised, so a quaternion with w = 2 reads back as w = 1 but is
        // sent as 2. Teleport also stores the position and moves the cell.
        vesk::packets::StaticObjectCreateInfo info;
        info.model = "rock";
        auto object = staticObjects.Create(info);
        const Vector3 start = object->GetPosition();
        EXPECT_THROW(object->SetPosition(Vector3(NaN, 0.0f, 0.0f)), std::runtime_error);
        EXPECT_EQ(object->GetPosition(), start);

        object->SetAngle(Eigen::Quaternionf(2.0f, 0.0f, 0.0f, 0.0f));
        EXPECT_FLOAT_EQ(object->GetAngle().w, 1.0f);
        EXPECT_EQ(object->MakeSpawnPacket().info.angle.w(), 2.0f);

        object->Teleport(Vector3(5000.0f, 0.0f, -5000.0f), Eigen::Quaternionf::Identity());
        EXPECT_EQ(object->GetPosition(), Vector3(5000.0f, 0.0f, -5000.0f));
        EXPECT_EQ(object->GetCellId(), GetGrid().GetCellId(5000.0f, -5000.0f));
    }

    TEST_F(VehicleState, CheckpointPositionMovesItToTheNewCell)
    {
        auto checkpoint = checkpoints.Create(vesk::packets::CheckpointCreateInfo());
        checkpoint->SetWorld(services->GetDefaultWorld());
        checkpoint->SetPosition(Vector3(5000.0f, 0.0f, 5000.0f));
        EXPECT_EQ(checkpoint->GetCellId(), GetGrid().GetCellId(5000.0f, 5000.0f));

        // A player near the new place finds it.
        auto player = AddPlayer(1, Vector3(5100.0f, 0.0f, 5000.0f));
        // Streaming a player 100 units from the new position picks the checkpoint up, and Remove
        // streams it out again at once, without another update.
        GetStreamer().UpdatePlayer(player);
        EXPECT_TRUE(player->IsStreamedTo(checkpoint));
        checkpoint->Remove();
        EXPECT_FALSE(player->IsStreamedTo(checkpoint));
    }
}
