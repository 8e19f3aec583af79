// The actions scripts take on a player, as its client and the others receive
// them byte for byte, and what they refuse.
#include "world/Player.h"

#include "net/ExpectedBits.h"
#include "net/MessageIds.h"
#include "scripting/EventIds.h"
#include "support/LogCapture.h"
#include "world/PlayerFixture.h"

#include "MessageIdentifiers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace
{
    using namespace std::chrono_literals;
    using vesk::Colour;
    using vesk::EventArguments;
    using vesk::EventValue;
    using vesk::Vector3;
    using vesk::Weapon;
    using vesk::entities::Player;
    using vesk::entities::PlayerValue;
    using vesk::test::ArgumentBytes;
    using vesk::test::ExpectedBits;
    using vesk::tools::ReceivedMessage;
    namespace events = vesk::events;

    // A quiet NaN, fed to each setter in RefusedValuesChangeNothingAndSendNothing, where every one
    // of them must throw instead of storing or sending it.
    constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

    // Looks up an event argument by a linear scan of the name/value pairs, returning the first
    // match. A missing key is a non-fatal test failure, and a default-constructed value comes back
    // so the handler that asked can run on.
    EventValue Argument(const EventArguments& arguments, const std::string& key)
    {
        for (const auto& [name, value] : arguments)
        {
            if (name == key)
                return value;
        }
        ADD_FAILURE() << "no argument " << key;
        return {};
    }

    // Joins two players before each test, so every test has an acting player with its own client
    // and another player whose client sees broadcasts.
    class PlayerActionsTest : public vesk::test::PoolFixture
    {
    protected:
        void SetUp() override
        {
            // Both players join before either client is drained, so whatever the second join sends
            // to the first client is dropped along with the first join's traffic. Counts in each
            // test then start from zero.
            first = Join("First", 1001);
            second = Join("Second", 1002);
            // Drop what the joins sent.
            ReceivedBeforeMarker(*first.client);
            ReceivedBeforeMarker(*second.client);
        }

        // The player most tests act on; second is the bystander whose client checks broadcasts, or
        // the target of auto-aim.
        Joined first;
        Joined second;
    };

    // The cases run in turn on the same player, so state builds up across them, and the checks
    // after the loop read what the cases left behind.
    TEST_F(PlayerActionsTest, EachActionSendsItsRpcFromItsSender)
    {
        struct Case
        {
            const char* name;
            std::function<void(Player&, Player&)> act;
            // The id the single received message must carry, printed in hex when it does not
            // match.
            uint32_t rpcId;
            // The player's own network object, else the network game's (0).
            bool fromPlayer;
            // Built after the action runs, so it can read ids such as the player's own id or the
            // other player's id.
            std::function<ExpectedBits(Player&, Player&)> bytes;
        };
        // Worked values: weather 2.75 goes as the whole number 2 and weather -1.0 goes as 0. A
        // colour with alpha 0 goes with 0xFF in the alpha byte ahead of red, green and blue. The
        // four-character text "ab\0c" goes as length 2 with only "ab", because it is cut at the
        // NUL. Auto-aim on and off share one RPC id and differ only in the leading bit.
        const Case cases[] = {
            {"health", [](Player& p, Player&) { p.SetHealth(75.5f); }, 0xBB6314E7, false,
                [](Player&, Player&) { return ExpectedBits().F32(75.5f); }},
            {"model", [](Player& p, Player&) { p.SetModelId(500); }, 0xCAFA667F, true,
                [](Player&, Player&) { return ExpectedBits().U32(500); }},
            {"give weapon", [](Player& p, Player&) { p.GiveWeapon(1, Weapon{2, 30, 90}); }, 0x003321FC, true,
                [](Player&, Player&) { return ExpectedBits().U8(1).U8(2).U16(30).U16(90); }},
            {"clear inventory", [](Player& p, Player&) { p.ClearInventory(); }, 0xD582802E, true,
                [](Player&, Player&) { return ExpectedBits(); }},
            {"colour with alpha forced", [](Player& p, Player&) { p.SetColor(Colour(10, 20, 30, 0)); }, 0x106C3B69,
                false, [](Player& p, Player&) { return ExpectedBits().U32(p.GetId()).U8(0xFF).U8(10).U8(20).U8(30); }},
            {"weather, whole part", [](Player& p, Player&) { p.SetWeatherSeverity(2.75f); }, 0x5FE1D2B4, false,
                [](Player&, Player&) { return ExpectedBits().U32(2); }},
            {"negative weather", [](Player& p, Player&) { p.SetWeatherSeverity(-1.0f); }, 0x5FE1D2B4, false,
                [](Player&, Player&) { return ExpectedBits().U32(0); }},
            {"chat line", [](Player& p, Player&) { p.SendChatMessage("hi", Colour(1, 2, 3, 4)); }, 0xB199C3A6, false,
                [](Player&, Player&) { return ExpectedBits().U16(2).U8('h').U8('i').U32(0x04010203); }},
            {"enable collision", [](Player& p, Player&) { p.EnableCollision(16); }, 0xFD9D10FC, false,
                [](Player&, Player&) { return ExpectedBits().U32(16); }},
            {"disable collision", [](Player& p, Player&) { p.DisableCollision(31); }, 0x8DBE2006, false,
                [](Player&, Player&) { return ExpectedBits().U32(31); }},
            {"auto-aim on", [](Player& p, Player& o) { p.EnableAutoAim(o.GetSharedPtr()); }, 0x80B6B419, true,
                [](Player&, Player& o) { return ExpectedBits().Bit(true).U32(o.GetId()); }},
            {"auto-aim off", [](Player& p, Player& o) { p.DisableAutoAim(o.GetSharedPtr()); }, 0x80B6B419, true,
                [](Player&, Player& o) { return ExpectedBits().Bit(false).U32(o.GetId()); }},
            {"enter vehicle", [](Player& p, Player&) { p.EnterVehicle(7, 2); }, 0x7E8CEDBF, false,
                [](Player&, Player&) { return ExpectedBits().U32(7).U32(2); }},
            {"network value", [](Player& p, Player&) { p.SetNetworkValue("a", true); }, 0x039E5939, true,
                [](Player&, Player&) { return ExpectedBits().U8(0x00).U8(0x01).U8(0x61).U8(0x01).U8(0x80); }},
            {"removed absent network value", [](Player& p, Player&) { p.SetNetworkValue("gone", std::nullopt); },
                0x039E5939, true,
                [](Player&, Player&) { return ExpectedBits().U16(4).U8('g').U8('o').U8('n').U8('e').U8(0x0D); }},
            {"text value cut at its NUL", [](Player& p, Player&) { p.SetNetworkValue("t", std::string("ab\0c", 4)); },
                0x039E5939, true,
                [](Player&, Player&) { return ExpectedBits().U16(1).U8('t').U8(2).U16(2).U8('a').U8('b'); }},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            c.act(*first.player, *second.player);
            // Only the acting player's client is drained, so a count of one means each action
            // sends that client exactly one message. ASSERT_EQ ends the whole test at the first
            // case that breaks this.
            const auto received = ReceivedBeforeMarker(*first.client);
            ASSERT_EQ(received.size(), 1u);
            EXPECT_TRUE(received[0].IsRpc(c.rpcId)) << std::hex << received[0].rpcId;
            // Zero is the network game's object; every other case must come from the player's own
            // network object.
            EXPECT_EQ(received[0].networkId, c.fromPlayer ? first.player->GetNetworkID() : 0u);
            EXPECT_EQ(ArgumentBytes(received[0]), c.bytes(*first.player, *second.player).Bytes());
        }
        // The colour was set with alpha 0 but is stored as 255. The inventory is empty because the
        // clear-inventory case runs after the give-weapon case.
        EXPECT_EQ(first.player->GetColour().a, 255);
        EXPECT_EQ(first.player->GetHealth(), 75.5f);
        EXPECT_EQ(first.player->GetModelId(), 500u);
        EXPECT_TRUE(first.player->GetInventory().empty());
    }

    TEST_F(PlayerActionsTest, BroadcastsReachTheOthersAndTheModelItsViewers)
    {
        first.player->SetColor(Colour(1, 2, 3));
        first.player->SetNetworkValue("k", 1.0);
        // The model goes to the players the player is streamed to.
        first.player->SetModelId(60);
        // Two, not three: colour and network value reach the second player even though it has not
        // been streamed the first one, while the model id is held back.
        EXPECT_EQ(ReceivedBeforeMarker(*second.client).size(), 2u);

        // After this stream-in the second player is a viewer of the first. The drain that follows
        // drops whatever the stream-in itself sent, so only the next model change is counted.
        vesk::entities::StreamableObject::StreamInTo(second.player, first.player);
        ReceivedBeforeMarker(*second.client);
        first.player->SetModelId(61);
        const auto models = ReceivedBeforeMarker(*second.client, 0xCAFA667F);
        ASSERT_EQ(models.size(), 1u);
        // The model comes from the first player's own network object, not from the network game.
        EXPECT_EQ(models[0].networkId, first.player->GetNetworkID());
        EXPECT_EQ(ArgumentBytes(models[0]), ExpectedBits().U32(61).Bytes());
    }

    TEST_F(PlayerActionsTest, TransformSettersStoreTheirHalfAndSendBoth)
    {
        // Magnitude 0: the length alone, then the rotation.
        first.player->SetPosition(Vector3(0.0f, 0.0f, 0.0f));
        // Eigen takes w first, so this is w=0, x=0, y=1, z=0, a half turn about the y axis.
        const Eigen::Quaternionf turned(0.0f, 0.0f, 1.0f, 0.0f);
        first.player->SetAngle(turned);
        // Each setter sends the stored position together with the stored rotation. The first
        // message therefore still carries the identity rotation, and only the second carries the
        // new one.
        const auto transforms = ReceivedBeforeMarker(*first.client, 0x8C66F42F);
        ASSERT_EQ(transforms.size(), 2u);
        // The expected rotation bits come from RakNet's own WriteNormQuat, so the test checks the
        // message against the library's encoding and not against hand-written bits.
        RakNet::BitStream identity, half;
        identity.WriteNormQuat(1.0f, 0.0f, 0.0f, 0.0f);
        half.WriteNormQuat(0.0f, 0.0f, 1.0f, 0.0f);
        EXPECT_EQ(ArgumentBytes(transforms[0]), ExpectedBits().F32(0.0f).Raw(identity).Bytes());
        EXPECT_EQ(ArgumentBytes(transforms[1]), ExpectedBits().F32(0.0f).Raw(half).Bytes());
        EXPECT_TRUE(first.player->GetRotation().coeffs().isApprox(turned.coeffs()));

        // Teleport sends and stores nothing.
        first.player->Teleport(Vector3(5.0f, 0.0f, 0.0f), Eigen::Quaternionf::Identity());
        // One message, the teleport's own transform. Position and rotation stay as SetPosition and
        // SetAngle left them.
        EXPECT_EQ(ReceivedBeforeMarker(*first.client, 0x8C66F42F).size(), 1u);
        EXPECT_EQ(first.player->GetPosition(), Vector3(0.0f, 0.0f, 0.0f));
        EXPECT_TRUE(first.player->GetRotation().coeffs().isApprox(turned.coeffs()));
    }

    // A script's rotation may hold parts beyond 1: each is clamped, where the
    // float-to-integer conversion would have sent a wrapped value.
    TEST_F(PlayerActionsTest, TransformRotationPartsBeyondOneAreClamped)
    {
        const float infinity = std::numeric_limits<float>::infinity();
        // With w=0, x=1.5, y=-inf and z=0.25, the sign bits mark only y as negative. x and y clamp
        // to 65535, and z gives 16383, which is 0.25 × 65535 truncated.
        first.player->Teleport(Vector3::Zero(), Eigen::Quaternionf(0.0f, 1.5f, -infinity, 0.25f));
        // With w=-3, x=0, y=2 and z=-inf, the sign bits mark w and z. w adds nothing more than its
        // sign, x gives 0, and y and z clamp to 65535.
        first.player->Teleport(Vector3::Zero(), Eigen::Quaternionf(-3.0f, 0.0f, 2.0f, -infinity));
        const auto transforms = ReceivedBeforeMarker(*first.client, 0x8C66F42F);
        ASSERT_EQ(transforms.size(), 2u);
        EXPECT_EQ(ArgumentBytes(transforms[0]),
            ExpectedBits().F32(0.0f).Bits({0, 0, 1, 0}).U16(65535).U16(65535).U16(16383).Bytes());
        EXPECT_EQ(ArgumentBytes(transforms[1]),
            ExpectedBits().F32(0.0f).Bits({1, 0, 0, 1}).U16(0).U16(65535).U16(65535).Bytes());
    }

    // Each case must throw runtime_error with the exact text, and afterwards nothing may have been
    // sent or stored. Collision groups outside 0 to 31 are logged instead of thrown. The weapon
    // case with slot 7 and weapon id 1 names the weapon id, so the weapon check runs first.
    TEST_F(PlayerActionsTest, RefusedValuesChangeNothingAndSendNothing)
    {
        struct Case
        {
            const char* name;
            std::function<void(Player&)> act;
            const char* error;
        };
        const Case cases[] = {
            {"NaN health", [](Player& p) { p.SetHealth(NaN); }, "Value cannot be, or contain, NaNs!"},
            {"NaN position", [](Player& p) { p.SetPosition(Vector3(1.0f, NaN, 0.0f)); },
                "Value cannot be, or contain, NaNs!"},
            {"NaN rotation", [](Player& p) { p.SetAngle(Eigen::Quaternionf(NaN, 0.0f, 0.0f, 0.0f)); },
                "Value cannot be, or contain, NaNs!"},
            {"NaN teleport", [](Player& p) { p.Teleport(Vector3(NaN, 0.0f, 0.0f), Eigen::Quaternionf::Identity()); },
                "Value cannot be, or contain, NaNs!"},
            {"refused model", [](Player& p) { p.SetModelId(4); }, "Invalid model id (4) passed to SetModelId"},
            {"last refused model", [](Player& p) { p.SetModelId(102); }, "Invalid model id (102) passed to SetModelId"},
            // The weapon id is checked before the slot.
            {"weapon id before slot", [](Player& p) { p.GiveWeapon(7, Weapon{1, 0, 0}); },
                "Invalid weapon id (1) passed to GiveWeapon"},
            {"slot 3", [](Player& p) { p.GiveWeapon(3, Weapon{2, 0, 0}); }, "Invalid slot id (3) passed to GiveWeapon"},
            {"negative slot", [](Player& p) { p.GiveWeapon(-1, Weapon{2, 0, 0}); },
                "Invalid slot id (-1) passed to GiveWeapon"},
        };
        // This gives the player a known non-zero position for the NaN cases to leave alone.
        // StorePosition must also send nothing, since the client is not drained again before the
        // empty check below.
        first.player->StorePosition(Vector3(1.0f, 2.0f, 3.0f));
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // A case that returns normally is recorded as a failure and the loop goes on. Only
            // runtime_error is caught, so any other exception type ends the test.
            try
            {
                c.act(*first.player);
                ADD_FAILURE() << "no error";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
        // Captures log text while it lives. The values 32 and -1 sit just outside the logged
        // range.
        vesk::test::LogCapture log;
        first.player->EnableCollision(32);
        first.player->DisableCollision(-1);
        EXPECT_NE(log.Text().find("EnableCollision called with invalid group. Expected value between 0 and 31."),
            std::string::npos);
        EXPECT_NE(log.Text().find("DisableCollision called with invalid group. Expected value between 0 and 31."),
            std::string::npos);
        // Auto-aim at a player who left.
        first.player->EnableAutoAim(std::weak_ptr<Player>());

        // Nothing reached the client, including the auto-aim at an expired weak_ptr.
        EXPECT_TRUE(ReceivedBeforeMarker(*first.client).empty());
        // Health 0 and model 51 are the values the player has had since joining. None of the
        // refused calls changed them.
        EXPECT_EQ(first.player->GetHealth(), 0.0f);
        EXPECT_EQ(first.player->GetModelId(), 51u);
        EXPECT_EQ(first.player->GetPosition(), Vector3(1.0f, 2.0f, 3.0f));
        EXPECT_TRUE(first.player->GetRotation().coeffs().isApprox(Eigen::Quaternionf::Identity().coeffs()));
        EXPECT_TRUE(first.player->GetInventory().empty());

        // Every other model id is taken, without an upper bound.
        EXPECT_NO_THROW(first.player->SetModelId(51));
        EXPECT_NO_THROW(first.player->SetModelId(100000));
    }

    TEST_F(PlayerActionsTest, InventoryFollowsGivenWeaponsUntilCleared)
    {
        // The inventory is keyed by slot. The second weapon for slot 0 replaces the first, which
        // leaves two entries, and at(2) works with a size of 2.
        first.player->GiveWeapon(0, Weapon{11, 30, 90});
        first.player->GiveWeapon(0, Weapon{105, 1, 2});
        first.player->GiveWeapon(2, Weapon{129, 3, 4});
        ASSERT_EQ(first.player->GetInventory().size(), 2u);
        EXPECT_EQ(first.player->GetInventory().at(0).id, 105);
        EXPECT_EQ(first.player->GetInventory().at(2).reserveAmmo, 4);
        first.player->ClearInventory();
        EXPECT_TRUE(first.player->GetInventory().empty());
    }

    TEST_F(PlayerActionsTest, MoneyFiresBeforeItIsStoredAndCannotBeSetFromItsEvent)
    {
        std::vector<std::pair<double, double>> changes;
        uint32_t seenDuringEvent = 12345;
        std::string reentry;
        // Each event calls this hook with its id and arguments. Its false return does not stop the
        // change, because the money is stored anyway.
        services->scripts->hook = [&](uint32_t id, const EventArguments& arguments) {
            EXPECT_EQ(id, events::PlayerMoneyChange);
            changes.emplace_back(std::get<double>(Argument(arguments, "old_money")),
                std::get<double>(Argument(arguments, "new_money")));
            // Overwritten on each call, so the value kept is the one from the -50 call. It reads
            // the old 100, which shows the event fires before the new amount is stored.
            seenDuringEvent = first.player->GetMoney();
            try
            {
                // Must throw while the event is running. The catch keeps the throw out of the
                // outer SetMoney, which then completes.
                first.player->SetMoney(1);
            }
            catch (const std::runtime_error& e)
            {
                reentry = e.what();
            }
            return false;
        };
        first.player->SetMoney(100);
        first.player->SetMoney(-50);
        // The -50 is reported and stored as 0, so negative amounts become zero before the event
        // sees them.
        EXPECT_EQ(changes, (std::vector<std::pair<double, double>>{{0, 100}, {100, 0}}));
        EXPECT_EQ(seenDuringEvent, 100u);
        EXPECT_EQ(reentry, "Player:SetMoney cannot be used inside the PlayerMoneyChange event!");
        EXPECT_EQ(first.player->GetMoney(), 0u);

        // One money message per change, carrying the stored amount: 100, then 0 rather than -50.
        const auto sent = ReceivedBeforeMarker(*first.client, 0x3B987E46);
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(ArgumentBytes(sent[0]), ExpectedBits().U32(100).Bytes());
        EXPECT_EQ(ArgumentBytes(sent[1]), ExpectedBits().U32(0).Bytes());

        // A handler that fails leaves the guard clear.
        services->scripts->hook = [](uint32_t, const EventArguments&) -> bool { throw std::runtime_error("boom"); };
        // The handler's exception passes out of SetMoney. Setting 7 afterwards succeeds, so the
        // guard against re-entry was reset on the failure path too.
        EXPECT_THROW(first.player->SetMoney(5), std::runtime_error);
        services->scripts->hook = nullptr;
        first.player->SetMoney(7);
        EXPECT_EQ(first.player->GetMoney(), 7u);
    }

    // Each case joins a fresh target, waits up to five seconds for its notice and then for the
    // disconnect, and removes it by guid so the next case starts clean.
    TEST_F(PlayerActionsTest, KickAndBanSendTheirNoticeAndClose)
    {
        struct Case
        {
            const char* name;
            std::function<void(Player&)> act;
            std::vector<uint8_t> notice;
            std::vector<uint64_t> bans;
        };
        const Case cases[] = {
            {"kick", [](Player& p) { p.Kick("bye"); }, {0x8C, 0x00, 0x03, 0x62, 0x79, 0x65}, {}},
            {"ban", [](Player& p) { p.Ban("x"); }, {0x8D, 0x80, 0x00, 0x80, 0x78}, {2001}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            Joined joined = Join("Target", 2001);
            ASSERT_NE(joined.player, nullptr);
            c.act(*joined.player);
            const auto notice = joined.client->WaitFor(
                [](const ReceivedMessage& m) {
                    return m.id == vesk::packets::KickNoticeId || m.id == vesk::packets::BanNoticeId;
                },
                5s);
            ASSERT_TRUE(notice.has_value());
            EXPECT_EQ(notice->data, c.notice);
            EXPECT_TRUE(joined.client->WaitFor(
                [](const ReceivedMessage& m) { return m.id == ID_DISCONNECTION_NOTIFICATION; }, 5s));
            // Only the ban records the id the target joined with; the kick records nothing.
            EXPECT_EQ(services->bans, c.bans);
            manager->Remove(joined.player->GetGuid());
        }

        // A player without a connection: nothing is sent, nobody is banned.
        ReceivedBeforeMarker(*first.client);
        // The first client is drained so traffic from the targets joining and leaving does not
        // count below. The ban list is cleared so only the unconnected player's calls could add to
        // it.
        services->bans.clear();
        // Built with RakNet's unassigned guid, so this player has no connection to send a notice
        // or chat line over.
        auto unconnected = std::make_shared<Player>(services.get(), RakNet::UNASSIGNED_RAKNET_GUID,
            vesk::SteamID(77), "Ghost");
        unconnected->Kick("bye");
        unconnected->Ban("x");
        unconnected->SendChatMessage("hi", Colour(1, 2, 3));
        EXPECT_TRUE(services->bans.empty());
        EXPECT_TRUE(ReceivedBeforeMarker(*first.client).empty());
    }

    // Value events are fired with the store already holding the new value. Plain and network
    // values share one store under the same key, and only the network value is sent.
    TEST_F(PlayerActionsTest, ValueEventsSeeTheStoreAfterTheChange)
    {
        // The value argument as a store value; nil is empty.
        auto asValue = [](const EventValue& value) -> std::optional<PlayerValue> {
            if (auto* b = std::get_if<bool>(&value))
                return *b;
            if (auto* d = std::get_if<double>(&value))
                return *d;
            if (auto* t = std::get_if<std::string>(&value))
                return *t;
            EXPECT_TRUE(std::holds_alternative<std::monostate>(value));
            return std::nullopt;
        };
        std::vector<std::pair<uint32_t, std::optional<PlayerValue>>> fired;
        std::optional<PlayerValue> seenDuringEvent;
        services->scripts->hook = [&](uint32_t id, const EventArguments& arguments) {
            EXPECT_EQ(std::get<std::string>(Argument(arguments, "key")), "a");
            fired.emplace_back(id, asValue(Argument(arguments, "value")));
            seenDuringEvent = first.player->GetValue("a");
            return true;
        };
        first.player->SetValue("a", 1.0);
        // The handler read 1.0 from the store, so the value was stored before the event fired.
        EXPECT_EQ(seenDuringEvent, std::optional<PlayerValue>(1.0));
        first.player->SetValue("a", std::nullopt);
        first.player->SetNetworkValue("a", std::string("x"));
        // The network value replaced the plain value under the same key.
        EXPECT_EQ(first.player->GetValue("a"), std::optional<PlayerValue>(std::string("x")));
        EXPECT_EQ(first.player->GetValue("never"), std::nullopt);
        // Three events, one per setter call; removing with nullopt fires as well.
        ASSERT_EQ(fired.size(), 3u);
        using Fired = std::pair<uint32_t, std::optional<PlayerValue>>;
        EXPECT_EQ(fired[0], Fired(events::PlayerValueChange, 1.0));
        EXPECT_EQ(fired[1], Fired(events::PlayerValueChange, std::nullopt));
        EXPECT_EQ(fired[2], Fired(events::PlayerNetworkValueChange, std::string("x")));
        // Only the network value reached the client.
        EXPECT_EQ(ReceivedBeforeMarker(*first.client).size(), 1u);
    }

    // A handler for the network-value event changes the same key again. The broadcast carries what
    // the store holds after the handlers, not the value first passed in.
    TEST_F(PlayerActionsTest, NetworkValueBroadcastsWhatTheHandlersLeft)
    {
        struct Case
        {
            const char* name;
            std::function<void(Player&)> handler;
            ExpectedBits entry;
        };
        const Case cases[] = {
            {"changed", [](Player& p) { p.SetValue("k", false); }, ExpectedBits().U16(1).U8('k').U8(1).Bit(false)},
            // The key then holds no value: the entry says it was removed.
            {"removed", [](Player& p) { p.SetValue("k", std::nullopt); }, ExpectedBits().U16(1).U8('k').U8(13)},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            // Captures the current case by reference and is replaced on each pass, so the handler
            // only runs while that case is alive.
            services->scripts->hook = [&](uint32_t id, const EventArguments&) {
                if (id == events::PlayerNetworkValueChange)
                    c.handler(*first.player);
                return true;
            };
            first.player->SetNetworkValue("k", true);
            // Exactly one entry reaches the other player's client, so the change made inside the
            // handler is not sent separately.
            const auto sent = ReceivedBeforeMarker(*second.client, 0x039E5939);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(ArgumentBytes(sent[0]), c.entry.Bytes());
        }
    }

    TEST_F(PlayerActionsTest, ChatEventCarriesTheLineAndDecides)
    {
        // The fired list is cleared on each pass, so Ids sees only the single PlayerChat event of
        // that pass. FireChat must return the hook's answer either way.
        for (bool allow : {true, false})
        {
            services->scripts->fired.clear();
            services->scripts->hook = [&](uint32_t, const EventArguments&) { return allow; };
            EXPECT_EQ(first.player->FireChat("hello"), allow);
            ASSERT_EQ(services->scripts->Ids(), std::vector<uint32_t>{events::PlayerChat});
            EXPECT_EQ(std::get<std::string>(Argument(services->scripts->fired[0].arguments, "text")), "hello");
        }
    }
}
