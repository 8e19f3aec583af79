#include "world/Player.h"

#include "net/ExpectedBits.h"
#include "scripting/EventIds.h"
#include "support/LogCapture.h"
#include "world/PlayerFixture.h"
#include "world/World.h"

#include <gtest/gtest.h>

#include <cmath>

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
        EXPECT_EQ(Player::ColourFromName("Alice").a, 255);
        EXPECT_NE(Player::ColourFromName("Alice").ToArgb(), Player::ColourFromName("Bob").ToArgb());
    }

    TEST(Player, NewPlayerHoldsTheDefaultsAndTheConfiguredValues)
    {
        {
            TestServices services;
            auto player = MakePlayer(services);
            EXPECT_EQ(player->GetState(), PlayerStates::None);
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
        player->SetWorld(first);
        EXPECT_TRUE(services.scripts->fired.empty());
        EXPECT_EQ(first->GetPlayers().count(player), 1u);

        auto second = services.worlds->CreateWorld();
        services.scripts->hook = [&](uint32_t, const EventArguments&) {
            // The guard refuses a move from inside the event.
            EXPECT_THROW(player->SetWorld(first), std::runtime_error);
            return true;
        };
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
        std::memcpy(&twoAndAHalf, &value, sizeof value);
        ExpectedBits expected;
        expected.U32(player->GetId()).U32(3);
        expected.U16(1).Align().U8('a').U8(0).U64(twoAndAHalf);
        expected.U16(1).Align().U8('b').U8(1).Bit(true);
        expected.U16(1).Align().U8('c').U8(2).U16(2).Align().U8('h').U8('i');
        EXPECT_EQ(vesk::test::BytesOf(stream), expected.Bytes());

        RakNet::BitStream removed;
        player->WriteValue(removed, "gone", true);
        ExpectedBits expectedRemoved;
        expectedRemoved.U16(4).Align().U8('g').U8('o').U8('n').U8('e').U8(13);
        EXPECT_EQ(vesk::test::BytesOf(removed), expectedRemoved.Bytes());
    }
}
