/*
 * Drives a player that a manager has added through each kind of sync body, then checks its state,
 * the script events it fires and the RPCs its client receives. TestServices records every fired
 * event and can refuse one through its hook; the connected client stands in for the player's game
 * client. SetUp clears the events recorded while the player joined, so each test sees only the
 * events its own syncs cause. The expected byte layouts are built with ExpectedBits and compared
 * with the argument prefix the client received.
 */
#include "world/Player.h"

#include "net/ExpectedBits.h"
#include "net/packets/WireFormat.h"
#include "scripting/EventIds.h"
#include "world/PlayerFixture.h"

#include <gtest/gtest.h>

namespace
{
    using namespace std::chrono_literals;
    using vesk::EventArguments;
    using vesk::Vector3;
    using vesk::entities::Player;
    using vesk::entities::PlayerStates;
    using vesk::entities::SyncKind;
    using vesk::packets::OnFootSyncBody;
    using vesk::packets::TransformComponent;
    using vesk::test::ExpectedBits;
    using vesk::test::JoinRequest;
    using vesk::test::TestServices;
    using vesk::tools::ReceivedMessage;
    namespace events = vesk::events;

    // RPC ids the client waits for in these tests.
    constexpr uint32_t TransformRpc = 0x8C66F42F;
    constexpr uint32_t TextMessageRpc = 0x002AA741;

    // Passing nullopt as the position builds a body with no position part.
    OnFootSyncBody OnFoot(float health, std::optional<Vector3> position = Vector3(10.0f, 20.0f, 30.0f))
    {
        OnFootSyncBody body;
        body.transform.position = position;
        body.health = health;
        return body;
    }

    // A joined player whose client listens.
    class PlayerSyncTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            client = services->Connect();
            // The player is added with the client's GUID, so the RPCs sent to the player reach
            // this client.
            player = manager->Add(JoinRequest("Syncer", 99), services->GuidOf(*client));
            ASSERT_NE(player, nullptr);
            services->scripts->fired.clear();
        }

        // The services must be declared before the manager, because members are initialised in
        // declaration order and the manager is built from them.
        std::shared_ptr<TestServices> services = std::make_shared<TestServices>();
        std::unique_ptr<vesk::PlayerManager> manager = std::make_unique<vesk::PlayerManager>(services);
        std::unique_ptr<vesk::tools::RpcClient> client;
        std::shared_ptr<Player> player;
    };

    TEST_F(PlayerSyncTest, FirstLivingSyncSpawnsThePlayerAtItsSpawnPosition)
    {
        player->ApplyOnFootSync(OnFoot(100.0f));
        // The first sync with health above zero fires the player spawn, then the entity spawn,
        // then the state change, in that order. The player is placed at its spawn position rather
        // than the position in the body.
        EXPECT_EQ(services->scripts->Ids(),
            (std::vector<uint32_t>{events::PlayerSpawn, events::EntitySpawn, events::PlayerStateChange}));
        EXPECT_EQ(player->GetPosition(), player->GetSpawnPosition());
        EXPECT_FALSE(player->IsDead());

        // The spawn position and the rotation go to the client: the position
        // as length and three fractions, the rotation in the library's
        // normalised form.
        const Vector3 spawn = player->GetSpawnPosition();
        const float length = spawn.norm();
        RakNet::BitStream rotation;
        rotation.WriteNormQuat(1.0f, 0.0f, 0.0f, 0.0f);
        ExpectedBits expected;
        expected.F32(length);
        for (float c : {spawn.x(), spawn.y(), spawn.z()})
            expected.U16(static_cast<uint16_t>((c / length + 1.0f) * 32767.5f));
        expected.Raw(rotation);
        const auto sent = client->WaitForRpc(TransformRpc, 5s);
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->networkId, 0u);
        // Only the prefix as long as the expected bytes is compared; the bit count below checks
        // that nothing follows it.
        EXPECT_EQ(std::vector<uint8_t>(sent->arguments.begin(), sent->arguments.begin() + expected.Bytes().size()),
            expected.Bytes());
        EXPECT_EQ(sent->argumentBits, expected.BitCount());

        services->scripts->fired.clear();
        // A second living sync fires no events and takes the position from the body.
        player->ApplyOnFootSync(OnFoot(100.0f));
        EXPECT_TRUE(services->scripts->fired.empty());
        EXPECT_EQ(player->GetPosition(), Vector3(10.0f, 20.0f, 30.0f));
    }

    TEST_F(PlayerSyncTest, DeathAndRespawnFollowTheHealth)
    {
        auto spawns = [&] {
            const auto ids = services->scripts->Ids();
            return std::count(ids.begin(), ids.end(), events::PlayerSpawn);
        };
        // Health 0 and health -1 both count as dead. Each return to a positive health spawns the
        // player again, so two deaths lead to two spawns.
        player->ApplyOnFootSync(OnFoot(0.0f));
        EXPECT_TRUE(player->IsDead());
        EXPECT_EQ(spawns(), 0);
        player->ApplyOnFootSync(OnFoot(50.0f));
        EXPECT_EQ(spawns(), 1);
        player->ApplyOnFootSync(OnFoot(-1.0f));
        EXPECT_TRUE(player->IsDead());
        player->ApplyOnFootSync(OnFoot(1.0f));
        EXPECT_EQ(spawns(), 2);
    }

    TEST_F(PlayerSyncTest, ARefusedSpawnKeepsThePlayerWhereItsSyncPutIt)
    {
        // The hook refuses only the player spawn. The entity spawn still fires, but the player
        // stays at the synced position and no transform is sent.
        services->scripts->hook = [](uint32_t id, const EventArguments&) { return id != events::PlayerSpawn; };
        player->ApplyOnFootSync(OnFoot(100.0f));
        EXPECT_EQ(player->GetPosition(), Vector3(10.0f, 20.0f, 30.0f));
        const auto ids = services->scripts->Ids();
        EXPECT_NE(std::find(ids.begin(), ids.end(), events::EntitySpawn), ids.end());
        EXPECT_FALSE(client->WaitForRpc(TransformRpc, 200ms));
    }

    TEST_F(PlayerSyncTest, OnFootSyncTakesOnlyThePartsItCarries)
    {
        // Spawned first, so that no later sync moves it to its spawn position.
        player->ApplyOnFootSync(OnFoot(100.0f));
        OnFootSyncBody first = OnFoot(100.0f);
        // The camera part turns on camera streaming and becomes the grid position.
        first.transform.camera = TransformComponent::Camera{Vector3(1.0f, 2.0f, 3.0f), true};
        first.transform.rotation = Eigen::Quaternionf(0.0f, 1.0f, 0.0f, 0.0f);
        first.transform.linearVelocity = Vector3(4.0f, 5.0f, 6.0f);
        first.parachuting = true;
        player->ApplyOnFootSync(first);
        EXPECT_TRUE(player->IsCameraStreaming());
        EXPECT_EQ(player->GetGridPosition(), Vector3(1.0f, 2.0f, 3.0f));
        EXPECT_TRUE(player->IsParachuting());

        // This body has no position and no camera, so the stored position, rotation, velocity and
        // camera position are all kept. Its parachuting flag is false and its health is 90, and
        // both are applied.
        OnFootSyncBody second = OnFoot(90.0f, std::nullopt);
        player->ApplyOnFootSync(second);
        // No camera part: streamed from the position again, camera kept.
        EXPECT_FALSE(player->IsCameraStreaming());
        EXPECT_EQ(player->GetCameraPosition(), Vector3(1.0f, 2.0f, 3.0f));
        EXPECT_EQ(player->GetPosition(), Vector3(10.0f, 20.0f, 30.0f));
        EXPECT_TRUE(player->GetRotation().coeffs().isApprox(first.transform.rotation->coeffs()));
        EXPECT_EQ(player->GetLinearVelocity(), Vector3(4.0f, 5.0f, 6.0f));
        EXPECT_FALSE(player->IsParachuting());
        EXPECT_EQ(player->GetHealth(), 90.0f);
        // The record is the last body as received.
        EXPECT_FALSE(player->GetLastOnFootSync().transform.position.has_value());
        EXPECT_FALSE(player->GetLastOnFootSync().transform.camera.has_value());

        // One state change for the three syncs.
        const auto ids = services->scripts->Ids();
        // Only the change from None to OnFoot fires, and the syncs that leave the state unchanged
        // fire nothing. The vehicle id stays at 0xFFFFFFFF, the value a new player starts with.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), events::PlayerStateChange), 1);
        EXPECT_EQ(player->GetState(), PlayerStates::OnFoot);
        EXPECT_EQ(player->GetPendingSync(), SyncKind::OnFoot);
        EXPECT_EQ(player->GetVehicleId(), 0xFFFFFFFFu);
    }

    TEST_F(PlayerSyncTest, WeaponComponentsUpdateOnlyWeaponsThePlayerWasGiven)
    {
        // Slot 2 is the only slot the player is given.
        player->SetInventoryWeapon(2, vesk::Weapon{11, 30, 90});
        struct Case
        {
            const char* what;
            vesk::packets::WeaponComponent weapon;
            uint8_t equipped;
            std::size_t inventorySize;
            vesk::Weapon inSlot2;
        };
        vesk::packets::WeaponComponent none;
        vesk::packets::WeaponComponent emptySlot;
        emptySlot.slot = 1;
        emptySlot.weaponId = 5;
        vesk::packets::WeaponComponent clipOnly;
        clipOnly.slot = 2;
        clipOnly.clipAmmo = 12;
        vesk::packets::WeaponComponent all;
        all.slot = 2;
        all.weaponId = 13;
        all.clipAmmo = 1;
        all.reserveAmmo = 2;
        // The cases run in order on the same player, so each one starts from the state the
        // previous one left. Slot 1 was never given, so it is equipped but gains no weapon. The
        // clip-only case changes only the clip, 30 to 12. The last case overwrites id, clip and
        // reserve.
        const Case cases[] = {
            {"no slot", none, 5, 1, {11, 30, 90}},
            {"slot without a weapon", emptySlot, 1, 1, {11, 30, 90}},
            {"clip only", clipOnly, 2, 1, {11, 12, 90}},
            {"every field", all, 2, 1, {13, 1, 2}},
        };
        for (const auto& c : cases)
        {
            player->ApplyWeaponComponent(c.weapon);
            EXPECT_EQ(player->GetEquippedSlot(), c.equipped) << c.what;
            EXPECT_EQ(player->GetInventory().size(), c.inventorySize) << c.what;
            const vesk::Weapon& held = player->GetInventory().at(2);
            EXPECT_EQ(held.id, c.inSlot2.id) << c.what;
            EXPECT_EQ(held.clipAmmo, c.inSlot2.clipAmmo) << c.what;
            EXPECT_EQ(held.reserveAmmo, c.inSlot2.reserveAmmo) << c.what;
        }
    }

    TEST_F(PlayerSyncTest, VehicleSeatSyncsSetTheirStateAndPendingKind)
    {
        vesk::packets::PassengerSyncBody passenger;
        passenger.vehicleId = 4;
        passenger.seat = 2;
        passenger.health = 70.0f;
        passenger.transform.position = Vector3(7.0f, 8.0f, 9.0f);
        // A passenger sync sets the state, the pending kind, the vehicle id, the seat, the health
        // and the position together.
        player->ApplyPassengerSync(passenger);
        EXPECT_EQ(player->GetState(), PlayerStates::InVehiclePassenger);
        EXPECT_EQ(player->GetPendingSync(), SyncKind::Passenger);
        EXPECT_EQ(player->GetVehicleId(), 4u);
        EXPECT_EQ(player->GetSeat(), 2);
        EXPECT_EQ(player->GetHealth(), 70.0f);
        EXPECT_EQ(player->GetPosition(), Vector3(7.0f, 8.0f, 9.0f));

        // A body without a position keeps the stored one.
        passenger.transform.position.reset();
        player->ApplyPassengerSync(passenger);
        EXPECT_EQ(player->GetPosition(), Vector3(7.0f, 8.0f, 9.0f));

        vesk::packets::MountedGunSyncBody gun;
        gun.vehicleId = 9;
        gun.transform.position = Vector3(1.0f, 1.0f, 1.0f);
        player->ApplyMountedGunSync(gun);
        EXPECT_EQ(player->GetState(), PlayerStates::InMountedGun);
        EXPECT_EQ(player->GetPendingSync(), SyncKind::MountedGun);
        EXPECT_EQ(player->GetLastMountedGunSync().vehicleId, 9u);
        // The mounted-gun sync leaves the vehicle id as the enter call set it.
        EXPECT_EQ(player->GetVehicleId(), 4u);
        EXPECT_EQ(player->GetPosition(), Vector3(1.0f, 1.0f, 1.0f));

        // The stunt-position sync keeps its body as the last stunt record.
        vesk::packets::StuntPosSyncBody stunt;
        stunt.transform.position = Vector3(2.0f, 2.0f, 2.0f);
        player->ApplyStuntPosSync(stunt);
        EXPECT_EQ(player->GetState(), PlayerStates::StuntPos);
        EXPECT_EQ(player->GetPendingSync(), SyncKind::StuntPos);
        EXPECT_EQ(player->GetEquippedSlot(), 5);
        EXPECT_EQ(player->GetPosition(), Vector3(2.0f, 2.0f, 2.0f));
        EXPECT_EQ(player->GetLastStuntPosSync().transform.position, Vector3(2.0f, 2.0f, 2.0f));
    }

    TEST_F(PlayerSyncTest, ClientPatchGetsTheNoticeAndTheConnectionClosesButTheSyncCounts)
    {
        // The body is flagged as patched, yet it is still applied: the state, the pending kind and
        // the health change as for any on-foot sync.
        OnFootSyncBody body = OnFoot(100.0f);
        body.clientPatch = true;
        player->ApplyOnFootSync(body);
        EXPECT_EQ(player->GetPendingSync(), SyncKind::OnFoot);
        EXPECT_EQ(player->GetState(), PlayerStates::OnFoot);
        EXPECT_EQ(player->GetHealth(), 100.0f);

        const auto notice = client->WaitForRpc(TextMessageRpc, 5s);
        ASSERT_TRUE(notice);
        const std::string text = "Please disable dravpatch.";
        ExpectedBits expected;
        // The notice argument is a 16-bit length followed by the text's bytes.
        expected.U16(static_cast<uint16_t>(text.size()));
        for (char c : text)
            expected.U8(static_cast<uint8_t>(c));
        EXPECT_EQ(std::vector<uint8_t>(notice->arguments.begin(), notice->arguments.begin() + expected.Bytes().size()),
            expected.Bytes());
        // After the notice, the client also receives the notification that its connection was
        // closed.
        const auto closed = client->WaitFor(
            [](const ReceivedMessage& message) { return message.id == ID_DISCONNECTION_NOTIFICATION; }, 5s);
        EXPECT_TRUE(closed);
    }
}
