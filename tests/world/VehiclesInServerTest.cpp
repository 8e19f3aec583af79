// Vehicles as the server's tick runs them: clients join a whole server in the
// test process, see a vehicle come and go, drive it and take it from each
// other.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/InProcessServer.h"
#include "support/LogCapture.h"

#include "core/Server.h"
#include "net/RpcIds.h"
#include "net/packets/VehiclePackets.h"
#include "world/Player.h"
#include "world/PlayerManager.h"
#include "net/ExpectedBits.h"
#include "world/Checkpoint.h"
#include "world/CheckpointManager.h"
#include "world/StaticObject.h"
#include "world/StaticObjectManager.h"
#include "world/Vehicle.h"
#include "world/VehicleManager.h"
#include "world/WorldManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using vesk::Vector3;
    using vesk::entities::Player;
    using vesk::entities::PlayerStates;
    using vesk::entities::Vehicle;
    using vesk::test::InProcessServer;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;
    namespace rpcs = vesk::rpcs;

    class VehiclesInServer : public ::testing::Test
    {
    protected:
        // Ticks the in-process server until the client has received a message the predicate
        // accepts, waiting up to 1 ms for one after each tick. It returns that message, or nothing
        // if TickUntil gives up first. The predicate sees the messages in turn, so it can also
        // count or record what goes past before the one it accepts.
        std::optional<ReceivedMessage> Await(RpcClient& client, const std::function<bool(const ReceivedMessage&)>& match)
        {
            std::optional<ReceivedMessage> found;
            server.TickUntil([&] {
                found = client.WaitFor(match, 1ms);
                return found.has_value();
            });
            return found;
        }

        // Connects a new client and sends a join with the given name and Steam id. The join counts
        // as done once the init RPC arrives; if it never does, the test fails without stopping and
        // the client is still returned.
        std::unique_ptr<RpcClient> Join(const std::string& name, uint64_t steamId)
        {
            auto client = server.Connect();
            vesk::tools::SendRequestJoin(*client, vesk::tools::MakeJoinRequest(name, steamId));
            EXPECT_TRUE(Await(*client, [](const ReceivedMessage& m) { return m.IsRpc(rpcs::InitRpc); }));
            return client;
        }

        // Maps the client to its server-side player through the connection's GUID. The weak lookup
        // is locked, so this gives null if no player exists for that connection.
        std::shared_ptr<Player> PlayerOf(RpcClient& client)
        {
            return server.GetServer().GetPlayerManager()->GetByGuid(server.GuidOf(client)).lock();
        }

        // Creates model 12 at the given place with the identity rotation and gives it the default
        // world; streaming it to clients happens on later ticks.
        std::shared_ptr<Vehicle> CreateVehicle(const Vector3& position)
        {
            vesk::packets::VehicleCreateInfo info;
            info.modelId = 12;
            info.position = position;
            info.angle = Eigen::Quaternionf::Identity();
            auto vehicle = server.GetServer().GetVehicleManager()->Create(info);
            vehicle->SetWorld(server.GetServer().GetWorldManager()->GetDefaultWorld());
            return vehicle;
        }

        // Matches only the spawn RPC for this vehicle: the arguments are deserialized and their id
        // compared, so spawns of other vehicles and arguments that fail to parse are skipped.
        static std::function<bool(const ReceivedMessage&)> VehicleSpawnOf(const Vehicle& vehicle)
        {
            return [id = vehicle.GetId()](const ReceivedMessage& m) {
                if (!m.IsRpc(rpcs::VehicleSpawnRpc))
                    return false;
                vesk::packets::SpawnVehicle spawn;
                return spawn.Deserialize(*m.Arguments()) && spawn.info.id == id;
            };
        }

        // Sends the enter request as an RPC addressed to the vehicle's network id, with the driver
        // flag and seat as arguments. ASSERT_TRUE makes a failed send end this helper, and callers
        // see it as a fatal failure.
        void SendEnter(RpcClient& client, Vehicle& vehicle, bool driver, uint8_t seat)
        {
            vesk::packets::EnterVehicleArguments entry;
            entry.isDriver = driver;
            entry.seat = seat;
            RakNet::BitStream arguments;
            entry.Serialize(arguments);
            ASSERT_TRUE(client.SendRpc(rpcs::EnterVehicleRpc, vehicle.GetNetworkID(), &arguments));
        }

        // An on-foot sync with only the position set; the server takes it as the player's new
        // position, which the streamer then uses.
        static void WalkTo(RpcClient& client, const Vector3& position)
        {
            vesk::packets::OnFootSyncBody step;
            step.transform.position = position;
            vesk::tools::SendOnFootSync(client, step);
        }

        // Alice and Bob beside a vehicle that Bob has, Alice streamed to him.
        void AliceWatchedByBobBesideAVehicle()
        {
            // Fills the members that the shared-setup tests read. Its assertions end only this
            // helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop there too. It waits
            // until Bob has the vehicle and Alice's player is streamed to Bob, so later messages
            // about Alice reach him.
            alice = Join("Alice", 2001);
            bob = Join("Bob", 2002);
            vehicle = CreateVehicle(Vector3(10.0f, 0.0f, 10.0f));
            alicePlayer = PlayerOf(*alice);
            ASSERT_TRUE(Await(*bob, VehicleSpawnOf(*vehicle)));
            ASSERT_TRUE(server.TickUntil([&] { return PlayerOf(*bob)->IsStreamedTo(alicePlayer); }));
        }

        InProcessServer server;
        std::unique_ptr<RpcClient> alice;
        std::unique_ptr<RpcClient> bob;
        std::shared_ptr<Vehicle> vehicle;
        std::shared_ptr<Player> alicePlayer;
    };

    TEST_F(VehiclesInServer, VehicleStreamsInNearAClientAndOutWhenItWalksAway)
    {
        auto alice = Join("Alice", 2001);
        auto vehicle = CreateVehicle(Vector3(10.0f, 0.0f, 10.0f));

        // The first spawn the client gets for this vehicle carries its network id and model 12.
        const auto spawn = Await(*alice, VehicleSpawnOf(*vehicle));
        ASSERT_TRUE(spawn);
        vesk::packets::SpawnVehicle read;
        ASSERT_TRUE(read.Deserialize(*spawn->Arguments()));
        EXPECT_EQ(read.networkId, vehicle->GetNetworkID());
        EXPECT_EQ(read.info.modelId, 12u);

        // Walking far off to 9000, 9000 takes the player out of the vehicle's range, and the
        // server then sends a delete for the vehicle's id.
        WalkTo(*alice, Vector3(9000.0f, 0.0f, 9000.0f));
        const auto deleted = Await(*alice, [&](const ReceivedMessage& m) {
            if (!m.IsRpc(rpcs::VehicleDeleteRpc))
                return false;
            vesk::packets::DeleteVehiclePacket packet;
            return packet.Deserialize(*m.Arguments()) && packet.id == vehicle->GetId();
        });
        EXPECT_TRUE(deleted);
    }

    TEST_F(VehiclesInServer, DriverSyncMovesTheVehicleAndReachesTheOtherClient)
    {
        auto alice = Join("Alice", 2001);
        auto bob = Join("Bob", 2002);
        auto vehicle = CreateVehicle(Vector3(10.0f, 0.0f, 10.0f));
        ASSERT_TRUE(Await(*alice, VehicleSpawnOf(*vehicle)));
        ASSERT_TRUE(Await(*bob, VehicleSpawnOf(*vehicle)));
        auto alicePlayer = PlayerOf(*alice);

        // Alice enters as driver in seat 0; the server applies this on a tick, so the state is
        // polled until she is in the vehicle.
        SendEnter(*alice, *vehicle, true, 0);
        ASSERT_TRUE(server.TickUntil([&] { return alicePlayer->GetState() == PlayerStates::InVehicle; }));
        EXPECT_EQ(vehicle->GetDriver(), alicePlayer);
        // Bob hears of it from Alice's object: u32 vehicle id, bit driver, u8 seat.
        const auto entered = Await(*bob, [&](const ReceivedMessage& m) {
            return m.IsRpc(rpcs::PlayerEnteredVehicleRpc) && m.networkId == alicePlayer->GetNetworkID();
        });
        ASSERT_TRUE(entered);
        const uint32_t id = vehicle->GetId();
        // Worked bytes: the id goes out big-endian in four bytes. Then the driver bit 1 and the
        // eight seat bits 0 give 1000 0000 0, padded to 0x80 0x00.
        EXPECT_EQ(std::vector<uint8_t>(entered->arguments.begin(), entered->arguments.begin() + 6),
            (std::vector<uint8_t>{uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id), 0x80, 0x00}));

        // The sync says Alice in seat 0 moved the vehicle to 40, 1, 20 with health 0.9; the server
        // stores both once a tick handles it.
        vesk::packets::VehicleSyncBody sync;
        sync.vehicleId = vehicle->GetId();
        sync.seat = 0;
        sync.transform.position = Vector3(40.0f, 1.0f, 20.0f);
        sync.transform.rotation = Eigen::Quaternionf::Identity();
        sync.vehicleHealth = 0.9f;
        sync.playerHealth = 100.0f;
        vesk::tools::SendVehicleSync(*alice, sync);
        ASSERT_TRUE(server.TickUntil([&] { return vehicle->GetPosition() == Vector3(40.0f, 1.0f, 20.0f); }));
        EXPECT_EQ(vehicle->GetHealth(), 0.9f);

        // Bob's update carries Alice's vehicle sync.
        const uint32_t aliceId = alicePlayer->GetId();
        // The update is matched by message id 139 alone. Its first eight bytes are compared with
        // fixed leading bytes followed by Alice's player id, big-endian.
        const auto update = Await(*bob, [](const ReceivedMessage& m) { return m.id == 139; });
        ASSERT_TRUE(update);
        ASSERT_GE(update->data.size(), 8u);
        EXPECT_EQ(std::vector<uint8_t>(update->data.begin(), update->data.begin() + 8),
            (std::vector<uint8_t>{139, 0, 1, 134, uint8_t(aliceId >> 24), uint8_t(aliceId >> 16),
                uint8_t(aliceId >> 8), uint8_t(aliceId)}));

        // A sync naming a vehicle that does not exist changes nothing.
        sync.vehicleId = 999;
        // The unknown vehicle id 999 comes with a different position, 80, 0, 80, so any use of it
        // would show in Alice's position.
        sync.transform.position = Vector3(80.0f, 0.0f, 80.0f);
        vesk::tools::SendVehicleSync(*alice, sync);
        // Bob's walk gives a later message to wait for; once his position is applied, Alice's is
        // checked to still be the one from the first sync.
        WalkTo(*bob, Vector3(1.0f, 0.0f, 1.0f));
        ASSERT_TRUE(server.TickUntil([&] { return PlayerOf(*bob)->GetPosition() == Vector3(1.0f, 0.0f, 1.0f); }));
        EXPECT_EQ(alicePlayer->GetPosition(), Vector3(40.0f, 1.0f, 20.0f));
    }

    // Bob watches Alice drive when the vehicle is removed: he hears her get
    // out of it while he still has it, and only then loses it.
    TEST_F(VehiclesInServer, AViewerHearsTheDriverGetOutOfARemovedVehicleBeforeItGoes)
    {
        // ASSERT_NO_FATAL_FAILURE stops the test here if the setup helper's assertions failed.
        ASSERT_NO_FATAL_FAILURE(AliceWatchedByBobBesideAVehicle());
        SendEnter(*alice, *vehicle, true, 0);
        ASSERT_TRUE(Await(*bob, [&](const ReceivedMessage& m) {
            return m.IsRpc(rpcs::PlayerEnteredVehicleRpc) && m.networkId == alicePlayer->GetNetworkID();
        }));

        const uint32_t id = vehicle->GetId();
        // Built before Remove, so the id can still be compared once the vehicle is gone.
        const std::vector<uint8_t> idBytes = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
        // Remove is called while Alice is still driving. Bob's messages are read in order up to
        // the delete for this id, recording each exit from Alice's object and the delete, so the
        // recorded order shows that the exit comes first.
        vehicle->Remove();
        std::vector<std::string> seen;
        ASSERT_TRUE(Await(*bob, [&](const ReceivedMessage& m) {
            if (m.IsRpc(rpcs::PlayerExitedVehicleRpc) && m.networkId == alicePlayer->GetNetworkID())
            {
                // At most four argument bytes are taken, so a short argument list fails the
                // comparison instead of reading past its end.
                EXPECT_EQ(std::vector<uint8_t>(m.arguments.begin(), m.arguments.begin() + std::min<std::size_t>(4, m.arguments.size())),
                    idBytes);
                seen.push_back("exit");
            }
            else if (m.IsRpc(rpcs::VehicleDeleteRpc))
            {
                vesk::packets::DeleteVehiclePacket packet;
                if (packet.Deserialize(*m.Arguments()) && packet.id == id)
                {
                    seen.push_back("delete");
                    return true;
                }
            }
            return false;
        }));
        EXPECT_EQ(seen, (std::vector<std::string>{"exit", "delete"}));
        // After the removal, Alice's player is in the None state, not on foot.
        EXPECT_EQ(alicePlayer->GetState(), PlayerStates::None);
    }

    TEST_F(VehiclesInServer, SecondDriverTakesTheVehicleFromTheFirst)
    {
        auto alice = Join("Alice", 2001);
        auto bob = Join("Bob", 2002);
        auto vehicle = CreateVehicle(Vector3(10.0f, 0.0f, 10.0f));
        auto alicePlayer = PlayerOf(*alice);
        auto bobPlayer = PlayerOf(*bob);

        // Both entries are for the driver's seat 0. Once Bob is in, Alice is back on foot, Bob is
        // the driver, and the occupant set holds two entries.
        SendEnter(*alice, *vehicle, true, 0);
        ASSERT_TRUE(server.TickUntil([&] { return alicePlayer->GetState() == PlayerStates::InVehicle; }));
        SendEnter(*bob, *vehicle, true, 0);
        ASSERT_TRUE(server.TickUntil([&] { return bobPlayer->GetState() == PlayerStates::InVehicle; }));
        EXPECT_EQ(alicePlayer->GetState(), PlayerStates::OnFoot);
        EXPECT_EQ(vehicle->GetDriver(), bobPlayer);
        EXPECT_EQ(vehicle->GetOccupantSet().size(), 2u);
    }

    // Each entry is told to the players around: a client that sends them as
    // fast as it can gets its allowance through, the rest is dropped whole
    // (no state, no event, nothing told) and logged once.
    TEST_F(VehiclesInServer, SeatCallsPastAPlayersAllowanceAreDroppedNotToldAround)
    {
        vesk::test::LogCapture log;
        ASSERT_NO_FATAL_FAILURE(AliceWatchedByBobBesideAVehicle());

        // 100 seat calls are sent as fast as the loop runs, with no tick between them.
        constexpr int Calls = 100;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < Calls; ++i)
            SendEnter(*alice, *vehicle, false, 1);
        // The chat line comes after every seat call on the same ordered
        // channel.
        vesk::tools::SendChat(*alice, "done");
        // Counts Bob's entered RPCs from Alice's object until the chat line, which marks that
        // every seat call has been handled.
        int told = 0;
        ASSERT_TRUE(Await(*bob, [&](const ReceivedMessage& m) {
            told += m.IsRpc(rpcs::PlayerEnteredVehicleRpc) && m.networkId == alicePlayer->GetNetworkID() ? 1 : 0;
            return m.IsRpc(rpcs::ChatRpc);
        }));
        // The allowance is checked against the elapsed time: at least 20 calls get through, and at
        // most 20, plus 10 for each second that passed, plus one. For example, a run of 0.5 s
        // allows up to 20 + 5 + 1 = 26.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(told, 20);
        EXPECT_LE(told, 20 + static_cast<int>(10 * seconds) + 1) << "over " << seconds << " s";
        // The log line names the player and her address, including the port the client bound
        // locally, so it is matched with that port filled in.
        EXPECT_NE(log.Text().find("Dropped vehicle seat calls from Alice (127.0.0.1:" +
                      std::to_string(alice->GetBoundAddress().GetPort()) + "): more than 10 a second"),
            std::string::npos)
            << log.Text();
    }

    TEST_F(VehiclesInServer, EntityChangesReachTheClientFromTheEntitysOwnId)
    {
        auto alice = Join("Alice", 2001);
        vesk::Server& game = server.GetServer();
        const auto world = game.GetWorldManager()->GetDefaultWorld();
        auto vehicle = CreateVehicle(Vector3(10.0f, 0.0f, 10.0f));
        vesk::packets::CheckpointCreateInfo checkpointInfo;
        checkpointInfo.position = Vector3(20.0f, 0.0f, 20.0f);
        auto checkpoint = game.GetCheckpointManager()->Create(checkpointInfo);
        checkpoint->SetWorld(world);
        vesk::packets::StaticObjectCreateInfo objectInfo;
        objectInfo.model = "crate";
        auto object = game.GetStaticObjectManager()->Create(objectInfo);
        object->SetWorld(world);
        // Waits until Alice has all three entities streamed, so the RPCs below have a recipient.
        ASSERT_TRUE(server.TickUntil([&] {
            auto player = PlayerOf(*alice);
            return player->IsStreamedTo(vehicle) && player->IsStreamedTo(checkpoint) && player->IsStreamedTo(object);
        }));

        // Waits for an RPC of the given id sent from the given entity's network id, so each change
        // is checked as coming from the entity itself.
        const auto from = [&](uint32_t rpcId, vesk::shared::NetworkableObject& sender) {
            return Await(*alice, [rpcId, id = sender.GetNetworkID()](const ReceivedMessage& m) {
                return m.IsRpc(rpcId) && m.networkId == id;
            });
        };
        // Keeps only the bytes that the arguments' bit count covers, rounded up: 33 bits give (33
        // + 7) / 8 = 5 bytes.
        const auto bytes = [](const ReceivedMessage& m) {
            return std::vector<uint8_t>(m.arguments.begin(), m.arguments.begin() + (m.argumentBits + 7) / 8);
        };

        vehicle->SetHealth(0.5f);
        const auto health = from(rpcs::VehicleHealthRpc, *vehicle);
        ASSERT_TRUE(health);
        // Health goes out as a single 32-bit float.
        EXPECT_EQ(bytes(*health), vesk::test::ExpectedBits().F32(0.5f).Bytes());

        vehicle->SetColors(vesk::Colour(1, 2, 3, 255), vesk::Colour(4, 5, 6, 128));
        const auto colours = from(rpcs::VehicleColoursRpc, *vehicle);
        ASSERT_TRUE(colours);
        // Each colour goes out as a 32-bit ARGB value, alpha first: Colour(1, 2, 3, 255) becomes
        // 0xFF010203 and Colour(4, 5, 6, 128) becomes 0x80040506.
        EXPECT_EQ(bytes(*colours), vesk::test::ExpectedBits().U32(0xFF010203).U32(0x80040506).Bytes());

        object->SetPosition(Vector3(1.0f, 2.0f, 3.0f));
        const auto moved = from(rpcs::StaticObjectTransformRpc, *object);
        ASSERT_TRUE(moved);
        // The transform is the three position floats followed by the four floats of the unchanged
        // identity angle, with the 1 first.
        EXPECT_EQ(bytes(*moved),
            vesk::test::ExpectedBits().F32(1.0f).F32(2.0f).F32(3.0f).F32(1.0f).F32(0.0f).F32(0.0f).F32(0.0f).Bytes());

        checkpoint->Respawn();
        const auto respawned = from(rpcs::CheckpointRespawnRpc, *checkpoint);
        ASSERT_TRUE(respawned);
        RakNet::BitStream expected;
        // The respawn RPC's arguments are compared with the checkpoint's own spawn packet
        // serialized here, so the RPC carries the full spawn data.
        checkpoint->MakeSpawnPacket().Serialize(expected);
        EXPECT_EQ(bytes(*respawned), vesk::test::BytesOf(expected));
    }
}
