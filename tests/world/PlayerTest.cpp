/*
 * Checks a player built directly against TestServices, with no network manager involved. The tests
 * cover the colour derived from the name, the defaults and configured values of a new player, how
 * its GUID is reported, and the events fired by state, authentication and world changes, including
 * what handlers observe while those events run. The value store is checked byte for byte as
 * serialised. SpawnRecorder overrides the RPC send so that agent spawn messages can be compared
 * with freshly serialised packets.
 */
#include "world/Player.h"

#include "net/ExpectedBits.h"
#include "net/packets/AgentSpawnPacket.h"
#include "scripting/EventIds.h"
#include "support/LogCapture.h"
#include "world/PlayerFixture.h"
#include "world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <limits>
#include <utility>
#include <vector>

namespace
{
    using vesk::Colour;
    using vesk::EventArguments;
    using vesk::EventValue;
    using vesk::Vector3;
    using vesk::entities::Player;
    using vesk::entities::PlayerStates;
    using vesk::entities::SyncKind;
    using vesk::test::ExpectedBits;
    using vesk::test::TestServices;
    namespace events = vesk::events;

    // Returns the first argument with that name. It records a failure and returns -1 if the name
    // is absent, and std::get throws if the value is not a double.
    double NumberArgument(const EventArguments& arguments, const std::string& key)
    {
        for (const auto& [name, value] : arguments)
        {
            if (name == key)
                return std::get<double>(value);
        }
        ADD_FAILURE() << "no argument " << key;
        return -1;
    }

    // Every player built here shares GUID 77 and Steam id 1234; only the name can differ.
    std::shared_ptr<Player> MakePlayer(TestServices& services, const std::string& name = "Tester")
    {
        return std::make_shared<Player>(&services, RakNet::RakNetGUID(77), vesk::SteamID(1234), name);
    }

    TEST(Player, ColourFollowsTheNameHash)
    {
        // Hue and saturation worked out by hand from the name's hash: "" hashes
        // to the basis 0x013A7FBF, hue 287; "Alice" to 0x643BF7C9, hue 217.
        EXPECT_EQ(Player::ColourFromName("").ToArgb(), Colour::FromHSV(287, 0.5732241272926331f, 0.95f).ToArgb());
        EXPECT_EQ(Player::ColourFromName("Alice").ToArgb(),
            Colour::FromHSV(217, 0.5145843029022217f, 0.95f).ToArgb());
        // The derived colour is always fully opaque, and these two names give different colours.
        EXPECT_EQ(Player::ColourFromName("Alice").a, 255);
        EXPECT_NE(Player::ColourFromName("Alice").ToArgb(), Player::ColourFromName("Bob").ToArgb());
    }

    TEST(Player, NewPlayerHoldsTheDefaultsAndTheConfiguredValues)
    {
        {
            TestServices services;
            auto player = MakePlayer(services);
            EXPECT_EQ(player->GetState(), PlayerStates::None);
            // 0xFFFFFFFF is the vehicle id a new player has, and 255 is the seat in an empty
            // vehicle record. A health of 0 already counts as dead.
            EXPECT_EQ(player->GetVehicleId(), 0xFFFFFFFFu);
            EXPECT_EQ(player->GetModelId(), 51u);
            EXPECT_EQ(player->GetMoney(), 0u);
            EXPECT_EQ(player->GetHealth(), 0.0f);
            EXPECT_TRUE(player->IsDead());
            EXPECT_EQ(player->GetSeat(), 0);
            EXPECT_EQ(player->GetPendingSync(), SyncKind::None);
            EXPECT_FALSE(player->IsFullyAuthenticated());
            EXPECT_TRUE(player->GetRotation().coeffs().isApprox(Eigen::Quaternionf::Identity().coeffs()));
            EXPECT_EQ(player->GetSpawnPosition(), Vector3(-6550.0f, 209.0f, -3290.0f));
            EXPECT_EQ(player->GetStreamDistance(), 250000.0f);
            EXPECT_TRUE(player->GetEnabled());
            EXPECT_EQ(player->GetColour().ToArgb(), Player::ColourFromName("Tester").ToArgb());
            EXPECT_EQ(player->GetLastVehicleSync().vehicleId, 0xFFFFFFFFu);
            EXPECT_EQ(player->GetLastVehicleSync().seat, 255);
            EXPECT_FALSE(player->GetLastOnFootSync().transform.position.has_value());
        }
        {
            TestServices services("Streamer = {StreamDistance = 300}");
            auto player = MakePlayer(services);
            // The distance is stored squared: 300 * 300 gives 90000, just as the default 250000 is
            // 500 squared.
            EXPECT_EQ(player->GetStreamDistance(), 90000.0f);
        }
    }

    TEST(Player, GuidOfALostConnectionIsKeptAndOnlyTheUnassignedOneIsReported)
    {
        TestServices services;
        vesk::test::LogCapture log;
        auto gone = MakePlayer(services);
        EXPECT_EQ(gone->GetGuid(), RakNet::RakNetGUID(77));
        auto invalid = std::make_shared<Player>(&services, RakNet::UNASSIGNED_RAKNET_GUID, vesk::SteamID(1), "Nobody");
        EXPECT_EQ(invalid->GetGuid(), RakNet::UNASSIGNED_RAKNET_GUID);
        // Only the player whose GUID is unassigned is logged, by name and id. The player with GUID
        // 77 leaves nothing under its name.
        const std::string expected = "Nobody(" + std::to_string(invalid->GetId()) + ") has invalid raknet guid";
        EXPECT_NE(log.Text().find(expected), std::string::npos) << log.Text();
        EXPECT_EQ(log.Text().find("Tester("), std::string::npos);
    }

    TEST(Player, StateChangesFireOnceWithTheNewAndOldState)
    {
        TestServices services;
        auto player = MakePlayer(services);
        PlayerStates seenDuringEvent = PlayerStates::StuntPos;
        services.scripts->hook = [&](uint32_t, const EventArguments&) {
            seenDuringEvent = player->GetState();
            return true;
        };
        player->SetState(PlayerStates::OnFoot);
        // Setting the same state again fires nothing. The event arguments give the states as
        // numbers: 4 for OnFoot and 0 for None.
        player->SetState(PlayerStates::OnFoot);
        ASSERT_EQ(services.scripts->Ids(), std::vector<uint32_t>{events::PlayerStateChange});
        EXPECT_EQ(NumberArgument(services.scripts->fired[0].arguments, "new_state"), 4);
        EXPECT_EQ(NumberArgument(services.scripts->fired[0].arguments, "old_state"), 0);
        // Handlers still read the old state.
        EXPECT_EQ(seenDuringEvent, PlayerStates::None);
        EXPECT_EQ(player->GetState(), PlayerStates::OnFoot);
    }

    TEST(Player, AuthenticationFiresItsEventOnce)
    {
        TestServices services;
        auto player = MakePlayer(services);
        bool authenticatedDuringEvent = true;
        services.scripts->hook = [&](uint32_t, const EventArguments&) {
            authenticatedDuringEvent = player->IsFullyAuthenticated();
            return true;
        };
        // The event fires before the flag is set, so the handler still sees the player as not
        // authenticated. A second call fires nothing.
        player->Authenticate();
        player->Authenticate();
        EXPECT_EQ(services.scripts->Ids(), std::vector<uint32_t>{events::PlayerAuthenticate});
        EXPECT_FALSE(authenticatedDuringEvent);
        EXPECT_TRUE(player->IsFullyAuthenticated());
    }

    TEST(Player, JoiningAWorldFiresNoWorldChangeButMovingOnDoes)
    {
        TestServices services;
        auto player = MakePlayer(services);
        auto first = services.worlds->GetDefaultWorld();
        // Entering the first world from none fires no event and adds the player to that world's
        // player set.
        player->SetWorld(first);
        EXPECT_TRUE(services.scripts->fired.empty());
        EXPECT_EQ(first->GetPlayers().count(player), 1u);

        auto second = services.worlds->CreateWorld();
        services.scripts->hook = [&](uint32_t, const EventArguments&) {
            // The guard refuses a move from inside the event.
            EXPECT_THROW(player->SetWorld(first), std::runtime_error);
            return true;
        };
        // The move fires a single world change and takes the player out of the first world's set.
        player->SetWorld(second);
        EXPECT_EQ(services.scripts->Ids(), std::vector<uint32_t>{events::PlayerWorldChange});
        EXPECT_EQ(player->GetWorld().lock(), second);
        EXPECT_EQ(first->GetPlayers().count(player), 0u);

        // A world that is gone is ignored.
        services.scripts->hook = nullptr;
        std::weak_ptr<vesk::World> expired;
        EXPECT_NO_THROW(player->SetWorld(expired));
        EXPECT_EQ(player->GetWorld().lock(), second);
    }

    TEST(Player, ValuesAreWrittenInKeyOrderWithTheirTags)
    {
        TestServices services;
        auto player = MakePlayer(services);
        RakNet::BitStream empty;
        // With no values at all, nothing is written and the call returns false. Values set with
        // SetValue alone also give false.
        EXPECT_FALSE(player->WriteValues(empty));
        EXPECT_EQ(empty.GetNumberOfBitsUsed(), 0u);

        // A value set with SetValue stays on the server.
        player->SetValue("private", std::string("secret"));
        RakNet::BitStream onlyPrivate;
        EXPECT_FALSE(player->WriteValues(onlyPrivate));
        player->SetNetworkValue("b", true);
        player->SetNetworkValue("a", 2.5);
        player->SetNetworkValue("c", std::string("hi"));
        RakNet::BitStream stream;
        ASSERT_TRUE(player->WriteValues(stream));

        uint64_t twoAndAHalf = 0;
        const double value = 2.5;
        // The number is written as the raw bits of its double, copied here to build the same eight
        // bytes.
        std::memcpy(&twoAndAHalf, &value, sizeof value);
        ExpectedBits expected;
        // The player id and the value count come first. Each entry is a 16-bit key length, an
        // alignment, the key bytes and a one-byte tag (0 for a number, 1 for a boolean, 2 for
        // text), followed by the value. Keys come out sorted, a, b, c, whatever order they were
        // set in.
        expected.U32(player->GetId()).U32(3);
        expected.U16(1).Align().U8('a').U8(0).U64(twoAndAHalf);
        expected.U16(1).Align().U8('b').U8(1).Bit(true);
        expected.U16(1).Align().U8('c').U8(2).U16(2).Align().U8('h').U8('i');
        EXPECT_EQ(vesk::test::BytesOf(stream), expected.Bytes());

        RakNet::BitStream removed;
        // An entry written as removed ends with tag 13 and carries no value.
        player->WriteValue(removed, "gone", true);
        ExpectedBits expectedRemoved;
        expectedRemoved.U16(4).Align().U8('g').U8('o').U8('n').U8('e').U8(13);
        EXPECT_EQ(vesk::test::BytesOf(removed), expectedRemoved.Bytes());
    }

    // Keeps the arguments of every call instead of sending them.
    class SpawnRecorder : public Player
    {
    public:
        // Built with no services, so the test needs none; only the send is replaced.
        SpawnRecorder() : Player(nullptr, RakNet::RakNetGUID(5)) {}

        // Each send must carry the agent-spawn RPC id and target GUID 900. The bytes and the bit
        // count are recorded, and the send always reports success.
        bool SendRpcStream(uint32_t id, RakNet::BitStream& arguments, RakNet::RakNetGUID target) override
        {
            EXPECT_EQ(id, vesk::packets::AgentSpawnPacket::Rpc);
            sent.emplace_back(vesk::test::BytesOf(arguments), arguments.GetNumberOfBitsUsed());
            EXPECT_EQ(target.g, 900u);
            return true;
        }

        std::vector<std::pair<std::vector<uint8_t>, RakNet::BitSize_t>> sent;
    };

    // The spawn message is kept between sends; each send must still say what
    // a fresh packet of the player's present state says, bit for bit.
    TEST(Player, EachSpawnSaysWhatThePlayerIsNowBitForBit)
    {
        auto player = std::make_shared<SpawnRecorder>();
        vesk::packets::PassengerSyncBody seat;
        seat.vehicleId = 0x0A0B0C0D;
        seat.seat = 2;
        seat.transform.position = Vector3(-10.0f, 0.0f, 5.0f);
        // The -0 and NaN steps matter because -0.0f compares equal to 0.0f while its bits differ,
        // and a NaN never equals itself. Only a byte comparison catches a kept message that is out
        // of date.
        const float nan = std::numeric_limits<float>::quiet_NaN();

        struct Step
        {
            const char* what;
            std::function<void()> change;
            uint32_t modelId;
            Vector3 position;
            uint32_t vehicleId;
            std::optional<uint8_t> seat;
        };
        const uint32_t none = vesk::packets::AgentSpawnPacket::NoVehicle;
        // The steps run in order and their changes build on each other. In the last step the
        // on-foot state clears the vehicle and the seat but keeps the position from the passenger
        // sync.
        const Step steps[] = {
            {"at the start", [] {}, 51, Vector3::Zero(), none, std::nullopt},
            {"sent again unchanged", [] {}, 51, Vector3::Zero(), none, std::nullopt},
            {"moved", [&] { player->StorePosition(Vector3(1.0f, 2.0f, 3.0f)); }, 51, Vector3(1.0f, 2.0f, 3.0f), none,
                std::nullopt},
            {"moved to -0", [&] { player->StorePosition(Vector3(-0.0f, 0.0f, 0.0f)); }, 51, Vector3(-0.0f, 0.0f, 0.0f),
                none, std::nullopt},
            {"moved to 0", [&] { player->StorePosition(Vector3::Zero()); }, 51, Vector3::Zero(), none, std::nullopt},
            {"moved to a NaN", [&] { player->StorePosition(Vector3(nan, 0.0f, 0.0f)); }, 51, Vector3(nan, 0.0f, 0.0f),
                none, std::nullopt},
            {"a NaN again", [] {}, 51, Vector3(nan, 0.0f, 0.0f), none, std::nullopt},
            {"another model", [&] { player->SetModelId(70); }, 70, Vector3(nan, 0.0f, 0.0f), none, std::nullopt},
            {"seated", [&] { player->ApplyPassengerSync(seat); }, 70, Vector3(-10.0f, 0.0f, 5.0f), 0x0A0B0C0D, 2},
            {"on foot where it sat", [&] { player->SetState(PlayerStates::OnFoot); }, 70, Vector3(-10.0f, 0.0f, 5.0f), none,
                std::nullopt},
        };
        for (const Step& step : steps)
        {
            step.change();
            player->SendAgentSpawn(RakNet::RakNetGUID(900));
            ASSERT_FALSE(player->sent.empty());
            // A fresh packet of the expected state is serialised here and compared byte for byte,
            // and then by bit count, with the last message sent.
            vesk::packets::AgentSpawnPacket expected;
            expected.modelId = step.modelId;
            expected.position = step.position;
            expected.vehicleId = step.vehicleId;
            expected.seat = step.seat;
            RakNet::BitStream stream;
            expected.Serialize(stream);
            EXPECT_EQ(player->sent.back().first, vesk::test::BytesOf(stream)) << step.what;
            EXPECT_EQ(player->sent.back().second, stream.GetNumberOfBitsUsed()) << step.what;
        }
    }
}
