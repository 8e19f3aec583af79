/*
 * Tests how a player enters and leaves vehicles, mounted guns and stunt positions, and what the
 * vehicle, the script events and the log show at each step. The PlayerVehicles fixture gives every
 * test its own player and vehicle over EntityFixture's recording services. Tests read back the
 * fired events by id, and their named arguments through Argument and EntityArgument. The Seatings
 * table gives each way into a vehicle twice: once as direct Player calls and once as the vehicle's
 * RPC handler fed a BitStream. The removal and flagged-vehicle tests run every seating through
 * those paths. The last test builds a real player and vehicle pool to check the order of events
 * when a second driver takes a vehicle.
 */
#include "world/EntityFixture.h"

#include "net/packets/SyncPackets.h"
#include "scripting/EventIds.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{
    using vesk::EventArguments;
    using vesk::EventValue;
    using vesk::Vector3;
    using vesk::entities::Player;
    using vesk::entities::PlayerStates;
    using vesk::entities::StreamableObject;
    using vesk::entities::SyncKind;
    using vesk::entities::Vehicle;
    namespace events = vesk::events;

    // Looks up an event argument by name with a linear scan of the pairs, so with duplicate names
    // the first one wins. A missing name records a non-fatal test failure and returns a
    // default-constructed value, so the test keeps running.
    const EventValue& Argument(const EventArguments& arguments, const std::string& key)
    {
        for (const auto& [name, value] : arguments)
        {
            if (name == key)
                return value;
        }
        // Static, so the reference returned for a missing argument stays valid after the function
        // returns.
        static const EventValue none;
        ADD_FAILURE() << "no argument " << key;
        return none;
    }

    // Reads an argument that holds an entity as a weak pointer and locks it, so an entity that is
    // gone comes back as null. An argument holding another alternative makes std::get throw
    // std::bad_variant_access.
    std::shared_ptr<StreamableObject> EntityArgument(const EventArguments& arguments, const std::string& key)
    {
        return std::get<std::weak_ptr<StreamableObject>>(Argument(arguments, key)).lock();
    }

    class PlayerVehicles : public ::testing::Test, protected vesk::test::EntityFixture
    {
    protected:
        // The most recent event the recording scripts saw. It reads back() of the list, so tests
        // call it only after an action that fired something.
        const vesk::test::RecordingScripts::Fired& LastEvent() const { return services->scripts.fired.back(); }

        // Default member initializers run again for each test, so every test body starts with its
        // own player at the origin and a vehicle at (10, 0, 10).
        std::shared_ptr<Player> player = AddPlayer(1, Vector3::Zero(), "Alice");
        std::shared_ptr<Vehicle> vehicle = AddVehicle(Vector3(10.0f, 0.0f, 10.0f));
    };

    TEST_F(PlayerVehicles, DriverEntersAndLeaves)
    {
        // Drops the events from setup, so the Ids comparison below sees only the entry: a state
        // change first, then the enter event.
        services->scripts.fired.clear();
        player->OnEnterVehicle(vehicle->GetId(), true, 0);
        EXPECT_EQ(player->GetState(), PlayerStates::InVehicle);
        EXPECT_EQ(player->GetVehicleId(), vehicle->GetId());
        EXPECT_EQ(player->GetVehicle().lock(), vehicle);
        EXPECT_EQ(vehicle->GetDriver(), player);
        EXPECT_TRUE(player->InVehicle());
        EXPECT_EQ(services->scripts.Ids(), (std::vector<uint32_t>{events::PlayerStateChange, events::PlayerEnterVehicle}));
        EXPECT_EQ(EntityArgument(LastEvent().arguments, "vehicle"), vehicle);
        EXPECT_EQ(std::get<bool>(Argument(LastEvent().arguments, "is_driver")), true);
        // As the first driver of the vehicle, the enter event carries an empty old_driver rather
        // than an entity.
        EXPECT_TRUE(std::holds_alternative<std::monostate>(Argument(LastEvent().arguments, "old_driver")));

        // A second entry while driving is ignored.
        player->OnEnterVehicle(vehicle->GetId(), true, 0);
        // The count is still the two events of the first entry, so the repeated entry fired
        // nothing.
        EXPECT_EQ(services->scripts.fired.size(), 2u);

        player->OnExitVehicle();
        EXPECT_EQ(player->GetState(), PlayerStates::None);
        EXPECT_EQ(player->GetVehicleId(), vesk::InvalidId);
        // Exiting as driver also empties the vehicle's occupant set, not only the player's side.
        EXPECT_TRUE(vehicle->GetOccupantSet().empty());
        EXPECT_EQ(LastEvent().id, events::PlayerExitVehicle);
    }

    TEST_F(PlayerVehicles, EnteringAVehicleThatDoesNotExistChangesTheStateAndWarns)
    {
        vesk::test::LogCapture log;
        // 777 is an id that no vehicle in the fixture has. False with seat 2 asks for a passenger
        // seat, and the state is still set from that request.
        player->OnEnterVehicle(777, false, 2);
        EXPECT_EQ(player->GetState(), PlayerStates::InVehiclePassenger);
        EXPECT_EQ(player->GetVehicleId(), vesk::InvalidId);
        EXPECT_NE(log.Text().find("Alice tried to enter a vehicle that doesn't exist!"), std::string::npos);
        EXPECT_NE(services->scripts.Ids().back(), events::PlayerEnterVehicle);

        player->OnExitVehicle();
        EXPECT_NE(log.Text().find("Alice tried to exit a vehicle that doesn't exist!"), std::string::npos);
    }

    TEST_F(PlayerVehicles, WarningsCarryTheNameEscaped)
    {
        // A player name holding a newline followed by text laid out like the start of a log line.
        // Each case below expects the warning to carry the newline escaped as \x0A, so the name
        // cannot open a new line in the log.
        const auto forger = AddPlayer(2, Vector3::Zero(), "ab\n12:00:00 | [error");
        const struct
        {
            PlayerStates state;
            std::function<void(Player&)> act;
            const char* warning;
        } cases[] = {
            {PlayerStates::None, [](Player& p) { p.OnEnterVehicle(777, true, 0); }, " tried to enter a vehicle"},
            {PlayerStates::None, [](Player& p) { p.OnExitVehicle(); }, " tried to exit a vehicle"},
            {PlayerStates::None, [](Player& p) { p.OnEnterMountedGun(777, 1); }, " tried to enter the MG"},
            {PlayerStates::InMountedGun, [](Player& p) { p.OnExitMountedGun(); }, " tried to exit the MG"},
            {PlayerStates::None, [](Player& p) { p.OnEnterStuntPos(777, 1); }, " tried to enter the stuntpos"},
            {PlayerStates::StuntPos, [](Player& p) { p.OnExitStuntPos(); }, " tried to exit the stuntpos"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.warning);
            // Puts the player in the state each case's call needs in order to reach its warning:
            // exits from the matching gun or stunt state, entries from None.
            forger->SetState(c.state);
            vesk::test::LogCapture log;
            c.act(*forger);
            EXPECT_NE(log.Text().find(std::string("ab\\x0A12:00:00 | [error") + c.warning), std::string::npos)
                << log.Text();
            // No raw newline followed by the forged text appears anywhere in the captured log.
            EXPECT_EQ(log.Text().find("\n12:00:00"), std::string::npos);
        }
    }

    TEST_F(PlayerVehicles, MountedGunAndStuntPositionKeepTheirStatesAndSeats)
    {
        // Entering the gun at seat 3 stores the seat and the occupancy at once, while the state
        // stays None until a mounted-gun sync arrives.
        player->OnEnterMountedGun(vehicle->GetId(), 3);
        // The state follows with the first mounted-gun sync.
        EXPECT_EQ(player->GetState(), PlayerStates::None);
        EXPECT_EQ(player->GetSeat(), 3);
        EXPECT_EQ(LastEvent().id, events::PlayerEnterMG);
        EXPECT_EQ(vehicle->GetOccupantSet().size(), 1u);
        // Leaving is refused until then.
        player->OnExitMountedGun();
        EXPECT_EQ(vehicle->GetOccupantSet().size(), 1u);

        vesk::packets::MountedGunSyncBody gun;
        gun.transform.position = Vector3(10.0f, 1.0f, 10.0f);
        EXPECT_FALSE(vehicle->IsSyncedOnce());
        // The first mounted-gun sync marks the vehicle as synced once and puts the player in the
        // vehicle, so the exit below is accepted.
        player->ApplyMountedGunSync(gun);
        EXPECT_TRUE(vehicle->IsSyncedOnce());
        EXPECT_TRUE(player->InVehicle());
        player->OnExitMountedGun();
        EXPECT_EQ(player->GetState(), PlayerStates::None);
        EXPECT_EQ(player->GetSeat(), 255);
        EXPECT_TRUE(vehicle->GetOccupantSet().empty());
        EXPECT_EQ(LastEvent().id, events::PlayerExitMG);

        // The stunt seat is stored after the event, and cleared after it.
        uint8_t seatInEvent = 0;
        // The hook runs while each event fires and records the seat the player reports at that
        // moment. This lets the assertions tell whether the seat changes before or after the
        // event.
        services->scripts.hook = [&](uint32_t id, const EventArguments&) {
            if (id == events::PlayerEnterStunt || id == events::PlayerExitStunt)
                seatInEvent = player->GetSeat();
            return true;
        };
        player->OnEnterStuntPos(vehicle->GetId(), 4);
        // The enter event saw 255 and the seat reads 4 afterwards, so the seat is stored only once
        // the event has fired.
        EXPECT_EQ(seatInEvent, 255);
        EXPECT_EQ(player->GetSeat(), 4);
        EXPECT_EQ(player->GetState(), PlayerStates::StuntPos);
        // A stunt position has its own state, does not count as being in the vehicle, and adds no
        // occupant.
        EXPECT_FALSE(player->InVehicle());
        EXPECT_TRUE(vehicle->GetOccupants().empty());
        player->OnExitStuntPos();
        // The exit event still saw seat 4, so the seat is cleared only after that event.
        EXPECT_EQ(seatInEvent, 4);
        EXPECT_EQ(player->GetSeat(), 255);
        EXPECT_EQ(player->GetState(), PlayerStates::None);
    }

    TEST_F(PlayerVehicles, VehicleSyncMovesTheVehicleOnlyFromItsDriver)
    {
        // The body sets position, rotation and both health values. A vehicle health of 0.1 is
        // expected to mark the vehicle destroyed, and the later 1.0 to clear that again.
        vesk::packets::VehicleSyncBody body;
        body.vehicleId = vehicle->GetId();
        body.transform.position = Vector3(20.0f, 0.0f, 30.0f);
        body.transform.rotation = Eigen::Quaternionf(0.0f, 0.0f, 1.0f, 0.0f);
        body.vehicleHealth = 0.1f;
        body.playerHealth = 80.0f;

        // Before entering, the player drives nothing, so the sync moves nothing and leaves no sync
        // pending.
        player->ApplyVehicleSync(body);
        EXPECT_EQ(vehicle->GetPosition(), Vector3(10.0f, 0.0f, 10.0f));
        EXPECT_EQ(player->GetPendingSync(), SyncKind::None);

        player->OnEnterVehicle(vehicle->GetId(), true, 0);
        player->ApplyVehicleSync(body);
        EXPECT_EQ(vehicle->GetPosition(), Vector3(20.0f, 0.0f, 30.0f));
        // The driver's own position follows the vehicle's new position.
        EXPECT_EQ(player->GetPosition(), Vector3(20.0f, 0.0f, 30.0f));
        EXPECT_EQ(vehicle->GetHealth(), 0.1f);
        EXPECT_TRUE(vehicle->IsDestroyed());
        EXPECT_EQ(player->GetHealth(), 80.0f);
        // A driver's accepted sync leaves Vehicle as the player's pending sync kind.
        EXPECT_EQ(player->GetPendingSync(), SyncKind::Vehicle);

        // Parts the client left out keep their values.
        vesk::packets::VehicleSyncBody bare;
        // bare sets only the id and the health. The rotation kept from before reads y() == 1
        // because Eigen's constructor takes (w, x, y, z), so (0, 0, 1, 0) put the 1 in y.
        bare.vehicleId = vehicle->GetId();
        bare.vehicleHealth = 1.0f;
        player->ApplyVehicleSync(bare);
        EXPECT_EQ(vehicle->GetPosition(), Vector3(20.0f, 0.0f, 30.0f));
        EXPECT_EQ(vehicle->GetRotation().y(), 1.0f);
        // Health 1.0 clears the destroyed flag that 0.1 had set.
        EXPECT_FALSE(vehicle->IsDestroyed());
    }

    TEST_F(PlayerVehicles, ADriverCannotMoveAVehicleItDidNotEnter)
    {
        // A second vehicle at (50, 0, 50) that the player never enters; the sync below names it.
        const auto other = AddVehicle(Vector3(50.0f, 0.0f, 50.0f));
        player->OnEnterVehicle(vehicle->GetId(), true, 0);

        vesk::packets::VehicleSyncBody body;
        body.vehicleId = other->GetId();
        body.transform.position = Vector3(20.0f, 0.0f, 30.0f);
        body.transform.rotation = Eigen::Quaternionf(1.0f, 0.0f, 0.0f, 0.0f);
        body.vehicleHealth = 0.1f;
        body.playerHealth = 80.0f;
        player->ApplyVehicleSync(body);

        EXPECT_EQ(other->GetPosition(), Vector3(50.0f, 0.0f, 50.0f));
        EXPECT_FALSE(other->IsDestroyed());
        EXPECT_EQ(player->GetVehicleId(), vehicle->GetId());
        // A sync naming a vehicle the player is not driving is dropped whole. The player keeps its
        // own vehicle, and no sync is pending.
        EXPECT_EQ(player->GetPendingSync(), SyncKind::None);
    }

    // Each way into a vehicle, and whether the seat drives it.
    struct Seating
    {
        // Shown in SCOPED_TRACE, so a failure names the seating.
        const char* name;
        // Enters through the Player calls, given the player and the vehicle id.
        std::function<void(Player&, uint32_t)> enter;
        // The same through the vehicle's network id, as the client calls it.
        std::function<void(Vehicle&)> call;
    };

    // Built once on first use and shared by the tests. Each call lambda writes the same arguments
    // as its enter lambda into a BitStream, in the order given here: a bool and a seat byte for
    // driver and passenger, and only a seat byte for the gun and the stunt position.
    const std::vector<Seating>& Seatings()
    {
        static const std::vector<Seating> seatings = {
            {"driver", [](Player& p, uint32_t id) { p.OnEnterVehicle(id, true, 0); },
                [](Vehicle& v) {
                    RakNet::BitStream arguments;
                    arguments.Write(true);
                    arguments.Write(uint8_t{0});
                    // The cast reaches the vehicle's RPC handlers through VehicleRpcs. The test
                    // that uses these calls sets services->rpcSender to the player they come from.
                    static_cast<vesk::entities::VehicleRpcs&>(v).OnEnterVehicle(arguments);
                }},
            {"passenger", [](Player& p, uint32_t id) { p.OnEnterVehicle(id, false, 2); },
                [](Vehicle& v) {
                    RakNet::BitStream arguments;
                    arguments.Write(false);
                    arguments.Write(uint8_t{2});
                    static_cast<vesk::entities::VehicleRpcs&>(v).OnEnterVehicle(arguments);
                }},
            {"mounted gun",
                [](Player& p, uint32_t id) {
                    p.OnEnterMountedGun(id, 3);
                    // The mounted gun needs a first sync before the player counts as seated, as
                    // the mounted-gun test shows.
                    p.ApplyMountedGunSync(vesk::packets::MountedGunSyncBody());
                },
                [](Vehicle& v) {
                    RakNet::BitStream arguments;
                    arguments.Write(uint8_t{3});
                    static_cast<vesk::entities::VehicleRpcs&>(v).OnEnterMountedGun(arguments);
                }},
            {"stunt position", [](Player& p, uint32_t id) { p.OnEnterStuntPos(id, 4); },
                [](Vehicle& v) {
                    RakNet::BitStream arguments;
                    arguments.Write(uint8_t{4});
                    static_cast<vesk::entities::VehicleRpcs&>(v).OnEnterStuntPosition(arguments);
                }},
        };
        return seatings;
    }

    // Ids come back most recently freed first: a stale id would name the
    // next vehicle made, and its holder could drive it without entering.
    TEST_F(PlayerVehicles, ARemovedVehicleLetsGoOfEveryPlayerInIt)
    {
        // For each seating, the loop enters a fresh vehicle and removes it, then checks that the
        // player is let go and that exactly despawn, remove and state-change events fire. It then
        // brings the same id back on a new vehicle and checks that the player's stale sync cannot
        // move it.
        for (const Seating& seating : Seatings())
        {
            SCOPED_TRACE(seating.name);
            auto removed = AddVehicle(Vector3(10.0f, 0.0f, 10.0f));
            const uint32_t id = removed->GetId();
            seating.enter(*player, id);
            ASSERT_EQ(player->GetVehicleId(), id);
            // Clears the entry's events, so only the removal's events are compared.
            services->scripts.fired.clear();

            removed->Remove();
            EXPECT_EQ(player->GetVehicleId(), vesk::InvalidId);
            EXPECT_EQ(player->GetState(), PlayerStates::None);
            EXPECT_EQ(player->GetSeat(), vesk::packets::NoSeat);
            EXPECT_TRUE(player->GetVehicle().expired());
            EXPECT_FALSE(player->InVehicle());
            EXPECT_EQ(services->scripts.Ids(),
                (std::vector<uint32_t>{events::EntityDespawn, events::EntityRemove, events::PlayerStateChange}));

            removed.reset();
            // Dropping the last reference and ticking lets the id come back, as the ASSERT on
            // next's id requires.
            vehicles.Tick();
            const auto next = AddVehicle(Vector3(50.0f, 0.0f, 50.0f));
            ASSERT_EQ(next->GetId(), id);
            vesk::packets::VehicleSyncBody body;
            body.vehicleId = id;
            body.transform.position = Vector3(20.0f, 0.0f, 30.0f);
            body.vehicleHealth = 0.1f;
            player->ApplyVehicleSync(body);
            // The new vehicle keeps its place at (50, 0, 50) and its health, because the sync
            // carrying the reused id is refused.
            EXPECT_EQ(next->GetPosition(), Vector3(50.0f, 0.0f, 50.0f));
            EXPECT_FALSE(next->IsDestroyed());
            EXPECT_TRUE(next->GetOccupantSet().empty());
            next->Remove();
            // Frees this round's id again, so the next seating starts from the same pool.
            vehicles.Tick();
        }
    }

    TEST_F(PlayerVehicles, ARemovedVehicleKeepsAPlayerThatMovedOnToAnother)
    {
        const auto other = AddVehicle(Vector3(50.0f, 0.0f, 50.0f));
        // Passenger at seat 1 in the first vehicle, then driver of the other. The first vehicle
        // still lists one occupant.
        player->OnEnterVehicle(vehicle->GetId(), false, 1);
        player->OnEnterVehicle(other->GetId(), true, 0);
        ASSERT_EQ(vehicle->GetOccupantSet().size(), 1u);

        // Removal lets go only of players whose current vehicle is the removed one. This player's
        // current vehicle is now other, so it keeps driving.
        vehicle->Remove();
        EXPECT_EQ(player->GetVehicleId(), other->GetId());
        EXPECT_EQ(player->GetState(), PlayerStates::InVehicle);
        EXPECT_EQ(other->GetDriver(), player);
    }

    TEST_F(PlayerVehicles, AVehicleFlaggedForRemovalTakesNoNewOccupant)
    {
        // The RPC calls below are handled as coming from this player.
        services->rpcSender = player;
        for (const Seating& seating : Seatings())
        {
            SCOPED_TRACE(seating.name);
            auto removed = AddVehicle(Vector3(10.0f, 0.0f, 10.0f));
            // Flagged for removal but kept alive through removed, so its RPC handlers can still be
            // called.
            removed->Remove();
            services->scripts.fired.clear();
            services->sender.sent.clear();

            // The call must change nothing: no state, no occupant, no events and nothing sent to
            // any client.
            seating.call(*removed);
            EXPECT_EQ(player->GetState(), PlayerStates::None);
            EXPECT_EQ(player->GetVehicleId(), vesk::InvalidId);
            EXPECT_TRUE(player->GetVehicle().expired());
            EXPECT_TRUE(removed->GetOccupantSet().empty());
            EXPECT_TRUE(services->scripts.fired.empty());
            EXPECT_TRUE(services->sender.sent.empty());
            removed.reset();
            vehicles.Tick();
        }
        // A vehicle that stays takes the same calls.
        for (const Seating& seating : Seatings())
        {
            SCOPED_TRACE(seating.name);
            // Resets the state between seatings, so each call starts from None.
            player->SetState(PlayerStates::None);
            seating.call(*vehicle);
            EXPECT_EQ(player->GetVehicleId(), vehicle->GetId());
            // An on-foot sync takes the player back out of the vehicle, as the next test checks,
            // so the next seating enters from scratch.
            player->ApplyOnFootSync(vesk::packets::OnFootSyncBody());
        }
    }

    TEST_F(PlayerVehicles, OnFootSyncAndRemovalLeaveTheOccupants)
    {
        // The player enters as a passenger at seat 1. An on-foot sync is then expected to take it
        // out on both sides: the vehicle's occupant set and the player's own vehicle link.
        player->OnEnterVehicle(vehicle->GetId(), false, 1);
        vesk::packets::OnFootSyncBody body;
        body.health = 100.0f;
        services->scripts.fired.clear();
        player->ApplyOnFootSync(body);
        EXPECT_TRUE(vehicle->GetOccupantSet().empty());
        EXPECT_EQ(player->GetVehicleId(), vesk::InvalidId);
        EXPECT_TRUE(player->GetVehicle().expired());

        player->OnEnterVehicle(vehicle->GetId(), false, 1);
        ASSERT_EQ(vehicle->GetOccupantSet().size(), 1u);
        // The hook checks, when despawn fires during OnRemove, that the player has already left
        // the vehicle. Scripts reacting to the despawn therefore never see the removed player as
        // an occupant.
        bool leftBeforeEvents = false;
        services->scripts.hook = [&](uint32_t id, const EventArguments&) {
            if (id == events::EntityDespawn)
                leftBeforeEvents = vehicle->GetOccupantSet().empty();
            return true;
        };
        player->OnRemove();
        EXPECT_TRUE(leftBeforeEvents);
    }
}

namespace
{
    // Players of a real pool over a loopback peer, so that a driver's entry
    // finds the old driver in the pool.
    class PooledServices : public vesk::test::TestServices
    {
    public:
        // Hands out the managers the test stores below. They stay null until the test fills them
        // in.
        vesk::PlayerManager* GetPlayers() override { return players; }
        vesk::VehicleManager* GetVehicles() override { return vehicles; }

        // Plain pointers to managers that live on the test's stack. The test keeps them alive for
        // as long as the services are used.
        vesk::PlayerManager* players = nullptr;
        vesk::VehicleManager* vehicles = nullptr;
    };

    TEST(PlayerVehiclesInPool, SecondDriverDemotesTheFirstBeforeItsEnterEvent)
    {
        // Resets the vehicle id pool, so this vehicle's id does not depend on earlier tests in the
        // process.
        vesk::UniqueId<Vehicle>::Pool() = vesk::IdPool();
        auto services = std::make_shared<PooledServices>();
        vesk::PlayerManager players(services);
        vesk::VehicleManager vehicles(services);
        services->players = &players;
        services->vehicles = &vehicles;

        // Two loopback clients, each joined as a player through the real pool.
        auto firstClient = services->Connect();
        auto secondClient = services->Connect();
        auto first = players.Add(vesk::test::JoinRequest("First", 1001), services->GuidOf(*firstClient));
        auto second = players.Add(vesk::test::JoinRequest("Second", 1002), services->GuidOf(*secondClient));
        ASSERT_TRUE(first && second);
        vesk::packets::VehicleCreateInfo info;
        // Identity rotation; the rest of the create info is left at its defaults.
        info.angle = Eigen::Quaternionf::Identity();
        auto vehicle = vehicles.Create(info);

        first->OnEnterVehicle(vehicle->GetId(), true, 0);
        services->scripts->fired.clear();
        second->OnEnterVehicle(vehicle->GetId(), true, 0);

        const auto& fired = services->scripts->fired;
        // Exactly three events, in this order: the second player's state change, then the first
        // player's demotion, then the enter event that names the first player as old driver.
        ASSERT_EQ(fired.size(), 3u);
        EXPECT_EQ(fired[0].id, events::PlayerStateChange);
        EXPECT_EQ(EntityArgument(fired[0].arguments, "player"), second);
        EXPECT_EQ(fired[1].id, events::PlayerStateChange);
        EXPECT_EQ(EntityArgument(fired[1].arguments, "player"), first);
        // The new state arrives in the arguments as a double, so OnFoot is converted before
        // comparing.
        EXPECT_EQ(std::get<double>(Argument(fired[1].arguments, "new_state")),
            static_cast<double>(PlayerStates::OnFoot));
        EXPECT_EQ(fired[2].id, events::PlayerEnterVehicle);
        EXPECT_EQ(EntityArgument(fired[2].arguments, "old_driver"), first);

        // A passenger names no old driver and demotes nobody.
        services->scripts->fired.clear();
        // The first player takes a passenger seat, and the second keeps driving.
        first->OnEnterVehicle(vehicle->GetId(), false, 1);
        EXPECT_EQ(second->GetState(), PlayerStates::InVehicle);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(
            Argument(services->scripts->fired.back().arguments, "old_driver")));
    }
}
