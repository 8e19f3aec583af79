/*
 * Exercises the checkpoint, static object and vehicle managers through EntityFixture. It checks
 * default values, id reuse, the order of script events and RPCs on spawn and removal, refusal of
 * NaN input, and what removing a vehicle or a world does to occupants, viewers and the grid. Tests
 * clear the recording sender and scripts after setup, so only the step under test is compared.
 * Vehicles differ from the other two kinds: a removed vehicle is flagged and kept in its pool
 * until the manager's Tick.
 */
#include "world/EntityFixture.h"

#include "net/RpcIds.h"
#include "scripting/EventIds.h"
#include "support/LogCapture.h"
#include "world/World.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
    using vesk::Vector3;
    using vesk::entities::Checkpoint;
    using vesk::entities::PlayerStates;
    using vesk::entities::StaticObject;
    using vesk::entities::Vehicle;
    using vesk::packets::CheckpointCreateInfo;
    using vesk::packets::StaticObjectCreateInfo;
    using vesk::packets::VehicleCreateInfo;
    namespace events = vesk::events;
    namespace rpcs = vesk::rpcs;

    // Put into single fields of VehicleCreateInfo to check that creation is refused.
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

    class EntityManagers : public ::testing::Test, protected vesk::test::EntityFixture
    {
    protected:
        // Like AddVehicle, the world is set after Create, so the spawn event has already fired
        // without it.
        std::shared_ptr<Checkpoint> AddCheckpoint(const Vector3& position)
        {
            CheckpointCreateInfo info;
            info.position = position;
            auto checkpoint = checkpoints.Create(info);
            checkpoint->SetWorld(services->GetDefaultWorld());
            return checkpoint;
        }

        std::shared_ptr<StaticObject> AddStaticObject(const Vector3& position)
        {
            StaticObjectCreateInfo info;
            info.position = position;
            info.model = "rock";
            auto object = staticObjects.Create(info);
            object->SetWorld(services->GetDefaultWorld());
            return object;
        }

        // Ids of the script events fired since the last clear, in firing order.
        std::vector<uint32_t> Events() const { return services->scripts.Ids(); }
    };

    TEST_F(EntityManagers, CheckpointTakesTheDefaultsAndTheConfiguredStreamDistance)
    {
        auto checkpoint = AddCheckpoint(Vector3(1.0f, 2.0f, 3.0f));
        EXPECT_EQ(checkpoint->GetActivationBox(), Vector3::Zero());
        EXPECT_EQ(checkpoint->GetText(), "");
        EXPECT_EQ(checkpoint->GetType(), 17u);
        EXPECT_FALSE(checkpoint->GetDespawnOnEnter());
        EXPECT_TRUE(checkpoint->GetCreateTrigger() && checkpoint->GetCreateCheckpoint() &&
            checkpoint->GetCreateIndicator());
        EXPECT_TRUE(checkpoint->GetEnabled());
        // Stream distances are kept squared: 250000 is 500 squared, and a configured 100 gives
        // 10000 below.
        EXPECT_EQ(checkpoint->GetStreamDistance(), 250000.0f);

        checkpoint->SetType(300);
        EXPECT_EQ(checkpoint->GetType(), 300u);
        // GetType keeps 300, while the spawn packet carries 44, the remainder of 300 after 256.
        EXPECT_EQ(checkpoint->MakeSpawnPacket().info.type, 44);

        // A second fixture with its own config. Constructing it resets the shared id pools, so no
        // id from the outer fixture is compared after this line.
        vesk::test::EntityFixture configured("Streamer = { StreamDistance = 100 }");
        CheckpointCreateInfo info;
        EXPECT_EQ(configured.checkpoints.Create(info)->GetStreamDistance(), 10000.0f);
        EXPECT_EQ(configured.staticObjects.Create(StaticObjectCreateInfo())->GetStreamDistance(), 10000.0f);
        EXPECT_EQ(configured.AddVehicle()->GetStreamDistance(), 10000.0f);
    }

    TEST_F(EntityManagers, AFreedIdComesBackMostRecentlyFreedFirst)
    {
        auto a = AddCheckpoint(Vector3::Zero());
        auto b = AddCheckpoint(Vector3::Zero());
        const uint32_t aId = a->GetId();
        const uint32_t bId = b->GetId();
        // The test's handles are dropped so that, once the checkpoints are removed, nothing keeps
        // them alive and GetById can expire.
        a.reset();
        b.reset();
        // With ids 0 and 1, id 1 is freed first and 0 last. The next two creates therefore get 0
        // and then 1.
        checkpoints.Remove(bId);
        checkpoints.Remove(aId);
        EXPECT_TRUE(checkpoints.GetById(aId).expired());
        EXPECT_EQ(AddCheckpoint(Vector3::Zero())->GetId(), aId);
        EXPECT_EQ(AddCheckpoint(Vector3::Zero())->GetId(), bId);
    }

    TEST_F(EntityManagers, SpawnFiresLastWithTheEntityPooledAndPlacedButWithoutWorld)
    {
        bool checked = false;
        // Runs on every fired event; it inspects only EntitySpawn and returns true for each event.
        services->scripts.hook = [&](uint32_t id, const vesk::EventArguments& arguments) {
            if (id != events::EntitySpawn)
                return true;
            auto entity = std::get<std::weak_ptr<vesk::entities::StreamableObject>>(arguments.at(0).second).lock();
            EXPECT_EQ(arguments.at(0).first, "entity");
            // At spawn the entity already has a grid cell and is in the vehicle pool, but
            // AddVehicle has not yet given it a world.
            EXPECT_TRUE(entity->GetWorld().expired());
            EXPECT_FALSE(entity->GetCell().expired());
            EXPECT_NE(static_cast<vesk::shared::NetworkableObject*>(dynamic_cast<Vehicle*>(entity.get())), nullptr);
            EXPECT_FALSE(vehicles.GetById(dynamic_cast<Vehicle*>(entity.get())->GetId()).expired());
            checked = true;
            return true;
        };
        AddVehicle();
        EXPECT_TRUE(checked);
        // SetWorld fires no event, so the spawn is the only one recorded.
        EXPECT_EQ(Events(), (std::vector<uint32_t>{events::EntitySpawn}));
    }

    TEST_F(EntityManagers, RemovalFiresDespawnAndRemoveThenStreamsOutAndDrops)
    {
        auto player = AddPlayer(1);
        auto checkpoint = AddCheckpoint(Vector3(10.0f, 0.0f, 10.0f));
        auto object = AddStaticObject(Vector3(20.0f, 0.0f, 20.0f));
        // Setup sends are cleared, so SentTo below holds only what streaming in sends.
        services->sender.sent.clear();
        GetStreamer().UpdatePlayer(player);
        // Streamed in in the order of the objects' identity.
        auto spawned = SentTo(1);
        std::sort(spawned.begin(), spawned.end());
        EXPECT_EQ(spawned, (std::vector<uint32_t>{rpcs::CheckpointSpawnRpc, rpcs::StaticObjectSpawnRpc}));

        services->scripts.fired.clear();
        services->sender.sent.clear();
        const uint32_t checkpointId = checkpoint->GetId();
        checkpoint->Remove();
        object->Remove();
        // Each removal fires despawn and then remove for its own entity before the next removal
        // begins.
        EXPECT_EQ(Events(), (std::vector<uint32_t>{events::EntityDespawn, events::EntityRemove, events::EntityDespawn,
                                events::EntityRemove}));
        EXPECT_EQ(SentTo(1), (std::vector<uint32_t>{rpcs::CheckpointDespawnRpc, rpcs::StaticObjectDespawnRpc}));
        // u32 id.
        EXPECT_EQ(services->sender.sent.at(0).bytes, (std::vector<uint8_t>{0, 0, 0, uint8_t(checkpointId)}));
        EXPECT_TRUE(checkpoints.GetAll().empty());
        EXPECT_TRUE(staticObjects.GetAll().empty());
        // Removal also clears the player's streamed set, not only the pools.
        EXPECT_TRUE(player->GetStreamed().empty());

        // Unknown ids are ignored.
        checkpoints.Remove(checkpointId);
        staticObjects.Remove(99);
    }

    TEST_F(EntityManagers, VehicleRefusedForANaNUsesNoId)
    {
        struct Case
        {
            const char* field;
            std::function<void(VehicleCreateInfo&)> spoil;
        };
        const Case cases[] = {
            {"position", [](VehicleCreateInfo& i) { i.position.y() = NaN; }},
            {"angle", [](VehicleCreateInfo& i) { i.angle.w() = NaN; }},
            {"health", [](VehicleCreateInfo& i) { i.health = NaN; }},
            {"mass", [](VehicleCreateInfo& i) { i.mass = NaN; }},
            {"linear velocity", [](VehicleCreateInfo& i) { i.linearVelocity.x() = NaN; }},
            {"angular velocity", [](VehicleCreateInfo& i) { i.angularVelocity.z() = NaN; }},
        };
        for (const auto& c : cases)
        {
            VehicleCreateInfo info;
            // An identity angle, so the spoiled field is the only NaN in the info.
            info.angle = Eigen::Quaternionf::Identity();
            c.spoil(info);
            try
            {
                vehicles.Create(info);
                // Reached only if Create returned instead of throwing.
                ADD_FAILURE() << c.field;
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "Value cannot be, or contain, NaNs!") << c.field;
            }
        }
        EXPECT_TRUE(vehicles.GetAll().empty());
        EXPECT_TRUE(Events().empty());
        // The six refused creations used up no id, so the first accepted vehicle still gets 0.
        EXPECT_EQ(AddVehicle()->GetId(), 0u);
    }

    TEST_F(EntityManagers, RemovedVehicleEjectsItsOccupantsLeavesTheGridAndGoesAtTheNextTick)
    {
        auto viewer = AddPlayer(1);
        auto driver = AddPlayer(2);
        auto vehicle = AddVehicle();
        // Entering puts the driver in the vehicle's occupant set, which removal must empty.
        driver->OnEnterVehicle(vehicle->GetId(), true, 0);
        GetStreamer().UpdatePlayer(viewer);
        ASSERT_TRUE(viewer->IsStreamedTo(vehicle));
        services->scripts.fired.clear();
        services->sender.sent.clear();

        const uint32_t id = vehicle->GetId();
        vehicle->Remove();
        // Occupants are ejected during Remove itself, not at the next tick.
        EXPECT_EQ(driver->GetVehicleId(), vesk::InvalidId);
        // The driver is in no vehicle any more; no exit event is fired.
        EXPECT_EQ(driver->GetState(), PlayerStates::None);
        EXPECT_EQ(Events(),
            (std::vector<uint32_t>{events::EntityDespawn, events::EntityRemove, events::PlayerStateChange}));
        EXPECT_TRUE(vehicle->GetOccupantSet().empty());
        EXPECT_TRUE(vehicle->IsPendingRemoval());
        EXPECT_EQ(SentTo(1), (std::vector<uint32_t>{rpcs::VehicleDeleteRpc}));
        EXPECT_FALSE(viewer->IsStreamedTo(vehicle));
        // The cell at the origin no longer lists the vehicle, so a streaming pass cannot find it
        // there.
        EXPECT_TRUE(GetGrid().FindCell(GetGrid().GetCellId(0.0f, 0.0f))->GetObjects().count(vehicle) == 0);
        // Nothing brings it back to the players before it goes.
        vehicle->Respawn();
        GetStreamer().UpdatePlayer(viewer);
        EXPECT_FALSE(viewer->IsStreamedTo(vehicle));

        // Still found until the next tick; removing it again does nothing.
        EXPECT_FALSE(vehicles.GetById(id).expired());
        services->scripts.fired.clear();
        vehicle->Remove();
        EXPECT_TRUE(Events().empty());

        // The test's handle is dropped so that, after Tick, nothing keeps the vehicle alive and
        // GetById expires.
        vehicle.reset();
        vehicles.Tick();
        EXPECT_TRUE(vehicles.GetById(id).expired());

        vesk::test::LogCapture log;
        // The id is gone now, so removing it only logs a message.
        vehicles.Remove(id);
        EXPECT_NE(log.Text().find("[VehicleManager]: Attempting to delete vehicle that does not exist in pool. Id: " +
                      std::to_string(id)),
            std::string::npos);
    }

    // The occupants' state changes run scripts, which may move, respawn or
    // remove the vehicle: they come once the vehicle is flagged and out of
    // the grid, so that nothing they do brings it back to a viewer. (What a
    // viewer hears, in which order, is pinned with real clients.)
    TEST_F(EntityManagers, ARemovedVehiclesOccupantsScriptsRunOnceItIsOutOfTheGrid)
    {
        using vesk::entities::StreamableObject;
        auto viewer = AddPlayer(1);
        auto driver = AddPlayer(2);
        auto passenger = AddPlayer(3);
        auto vehicle = AddVehicle();
        driver->OnEnterVehicle(vehicle->GetId(), true, 0);
        passenger->OnEnterVehicle(vehicle->GetId(), false, 1);
        // Streams the occupants and the vehicle into the viewer directly, without the streamer's
        // pass.
        for (const std::shared_ptr<StreamableObject>& object :
            std::initializer_list<std::shared_ptr<StreamableObject>>{driver, passenger, vehicle})
            StreamableObject::StreamInTo(viewer, object);
        services->scripts.fired.clear();
        services->sender.sent.clear();

        int stateChanges = 0;
        // Runs on each occupant's state change. By then the vehicle must already be flagged, out
        // of the grid, unstreamed and empty. The hook then tries to bring it back by respawning
        // and moving it, and removes it again.
        services->scripts.hook = [&](uint32_t id, const vesk::EventArguments&) {
            if (id != events::PlayerStateChange)
                return true;
            ++stateChanges;
            EXPECT_TRUE(vehicle->IsPendingRemoval());
            EXPECT_TRUE(vehicle->GetCell().expired());
            EXPECT_TRUE(vehicle->GetStreamedTo().empty());
            EXPECT_TRUE(vehicle->GetOccupantSet().empty());
            vehicle->Respawn();
            vehicle->SetPosition(Vector3(5.0f, 0.0f, 5.0f));
            vehicle->Remove();
            return true;
        };
        vehicle->Remove();
        // One change for the driver and one for the passenger; the nested Remove calls add none.
        EXPECT_EQ(stateChanges, 2);
        // Despite the hook's respawn and move, the viewer receives a single delete and nothing
        // else.
        EXPECT_EQ(SentTo(1), (std::vector<uint32_t>{rpcs::VehicleDeleteRpc}));
        for (const auto& occupant : {driver, passenger})
        {
            EXPECT_EQ(occupant->GetState(), PlayerStates::None);
            EXPECT_EQ(occupant->GetVehicleId(), vesk::InvalidId);
        }
        // A later streaming pass still does not bring the vehicle back.
        GetStreamer().UpdatePlayer(viewer);
        EXPECT_FALSE(viewer->IsStreamedTo(vehicle));
    }

    TEST_F(EntityManagers, RemovedWorldRemovesItsEntities)
    {
        // The pools were reset, so this first created world gets id 1, after the default world's
        // 0. Remove(1) below relies on that.
        auto world = services->worlds->CreateWorld();
        auto vehicle = AddVehicle();
        auto checkpoint = AddCheckpoint(Vector3::Zero());
        auto object = AddStaticObject(Vector3::Zero());
        // Stays in the default world, to check that only the removed world's entities go.
        auto stays = AddVehicle();
        for (vesk::entities::StreamableObject* entity :
            std::initializer_list<vesk::entities::StreamableObject*>{vehicle.get(), checkpoint.get(), object.get()})
            entity->SetWorld(world);
        const uint32_t checkpointId = checkpoint->GetId();
        // These handles are dropped so the removed checkpoint and object can expire. The vehicle
        // handle is kept so its flag can be read.
        checkpoint.reset();
        object.reset();
        services->scripts.fired.clear();

        world.reset();
        services->worlds->Remove(1);
        EXPECT_TRUE(vehicle->IsPendingRemoval());
        EXPECT_FALSE(stays->IsPendingRemoval());
        EXPECT_TRUE(checkpoints.GetById(checkpointId).expired());
        EXPECT_TRUE(staticObjects.GetAll().empty());
        // Three entities each fire despawn and remove, so 3 × 2 = 6. The vehicle had no occupants,
        // so no state change is added.
        EXPECT_EQ(Events().size(), 6u);
    }
}
