/*
 * Tests PlayerManager over PoolFixture's loopback server. The areas covered are adding players and
 * announcing them, what a newcomer is sent about those already present, the order of steps on
 * removal, lookups by id, GUID, SteamID and name, and the timing and content of the update pass.
 * Expected payloads are rebuilt field by field with ExpectedBits, and what each client received up
 * to a marker RPC is compared against them byte for byte. Player ids are handed out of order, so a
 * pass over the pool's order can be told apart from one in id order.
 */
#include "world/PlayerManager.h"

#include "net/ExpectedBits.h"
#include "net/packets/PlayerJoin.h"
#include "scripting/EventIds.h"
#include "shared/Timer.h"
#include "world/Grid.h"
#include "support/LogCapture.h"
#include "world/PlayerFixture.h"
#include "world/World.h"

#include "StringCompressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

namespace
{
    using namespace std::chrono_literals;
    using vesk::PlayerManager;
    using vesk::SteamID;
    using vesk::Vector3;
    using vesk::entities::Player;
    using vesk::entities::SyncKind;
    using vesk::test::ExpectedBits;
    using vesk::test::ArgumentBytes;
    using vesk::test::JoinRequest;
    using vesk::test::TestServices;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;
    namespace events = vesk::events;

    constexpr uint32_t PlayerJoinRpc = 0x33D23CFD;
    constexpr uint32_t PlayerQuitRpc = 0x0A97E8CD;
    constexpr uint32_t PlayerValuesRpc = 0x3C96C01D;
    constexpr uint32_t WorldRpc = 0x8BFE33A2;

    // The join announcement of a player, spelled out field by field; only the
    // name's Huffman code comes from the network library.
    std::vector<uint8_t> ExpectedPlayerJoin(Player& player)
    {
        RakNet::BitStream name;
        // The name is cut to its first 20 characters and encoded with its terminator, hence size +
        // 1; a 25-character name is sent as its first 20.
        const std::string cut = player.GetName().substr(0, 20);
        RakNet::StringCompressor::Instance()->EncodeString(cut.c_str(), static_cast<int>(cut.size() + 1), &name, 0);
        ExpectedBits expected;
        // Field order: u32 id, u64 network id, u64 SteamID, the encoded name, then the colour as a
        // u32 ARGB value.
        expected.U32(player.GetId()).U64(player.GetNetworkID()).U64(player.GetSteamId().GetId()).Raw(name);
        expected.U32(player.GetColour().ToArgb());
        return expected.Bytes();
    }

    class PlayerManagerTest : public vesk::test::PoolFixture
    {
    protected:
        using Announcements = std::vector<std::vector<uint8_t>>;

        // Ids handed out of their order. The pool's order (the hashed index's)
        // mostly follows the joins, so with ids in join order a pass in id
        // order would pass for one in the pool's.
        PlayerManagerTest()
        {
            // Replaces the pool that TestServices reset, because this constructor body runs after
            // the fixture's members have been built. Ids 0 to 7 go back into an 8-id pool in a
            // scrambled order.
            vesk::IdPool ids(8);
            for (uint32_t id : {3u, 4u, 1u, 6u, 0u, 7u, 2u, 5u})
                ids.Release(id);
            vesk::UniqueId<Player>::Pool() = ids;
        }

        // Whether the pool's order is the id order, which would leave a test
        // of the pool's order unable to tell the two apart.
        bool PoolInIdOrder() const
        {
            std::vector<uint32_t> ids;
            for (const auto& player : manager->GetPlayers())
                ids.push_back(player->GetId());
            // Ids are gathered in the pool's iteration order; true means they also come out
            // ascending.
            return std::is_sorted(ids.begin(), ids.end());
        }

        // What a newcomer must have been told: every other player in the
        // pool, in the pool's order, as it is now.
        Announcements ExpectedFor(const Joined& newcomer)
        {
            Announcements expected;
            // Built after the newcomer joined, from the pool as it stands at that moment, skipping
            // only the newcomer itself.
            for (const auto& player : manager->GetPlayers())
            {
                if (player != newcomer.player)
                    expected.push_back(ExpectedPlayerJoin(*player));
            }
            return expected;
        }

        Announcements ReceivedBy(Joined& newcomer)
        {
            Announcements received;
            for (const auto& message : ReceivedBeforeMarker(*newcomer.client, PlayerJoinRpc))
            {
                // Join announcements target the net game's network id, 0.
                EXPECT_EQ(message.networkId, 0u);
                received.push_back(ArgumentBytes(message));
            }
            return received;
        }
    };

    TEST_F(PlayerManagerTest, PlayersSeeEachOthersJoinAndValuesButNeverTheirOwn)
    {
        vesk::test::LogCapture log;
        Joined first = Join("First", 1001);
        // Set before Second joins, so Second must receive it in a values message, while First,
        // joining alone, received none.
        first.player->SetNetworkValue("rank", 3.0);
        Joined second = Join("Second", 1002);

        const auto toFirst = ReceivedBeforeMarker(*first.client, PlayerJoinRpc);
        ASSERT_EQ(toFirst.size(), 1u);
        EXPECT_EQ(ArgumentBytes(toFirst[0]), ExpectedPlayerJoin(*second.player));
        EXPECT_EQ(toFirst[0].networkId, 0u);

        const auto allToSecond = ReceivedBeforeMarker(*second.client);
        const auto toSecond = Only(allToSecond, PlayerJoinRpc);
        ASSERT_EQ(toSecond.size(), 1u);
        EXPECT_EQ(ArgumentBytes(toSecond[0]), ExpectedPlayerJoin(*first.player));

        // The newcomer gets the values of those present: one record.
        RakNet::BitStream record;
        first.player->WriteValues(record);
        ExpectedBits values;
        // A u32 count of 1, then First's record exactly as WriteValues writes it.
        values.U32(1).Raw(record);
        const auto valuesToSecond = Only(allToSecond, PlayerValuesRpc);
        ASSERT_EQ(valuesToSecond.size(), 1u);
        EXPECT_EQ(ArgumentBytes(valuesToSecond[0]), values.Bytes());
        // Nobody had values when the first joined: nothing was sent.
        EXPECT_TRUE(ReceivedBeforeMarker(*first.client, PlayerValuesRpc).empty());

        // The two players must hold distinct network ids.
        EXPECT_EQ(first.player->GetNetworkID() == second.player->GetNetworkID(), false);
        EXPECT_NE(first.player->GetNetworkID(), RakNet::UNASSIGNED_NETWORK_ID);
        // The log line names the id, the GUID's numeric value and the SteamID given at join.
        const std::string line = "Adding player with ID " + std::to_string(second.player->GetId()) + " and guid " +
            std::to_string(services->GuidOf(*second.client).g) + ", SteamID: 1002";
        EXPECT_NE(log.Text().find(line), std::string::npos) << log.Text();
    }

    // The announcements of those present reach a newcomer in one piece: each
    // player once, in the pool's order, with what it says at the newcomer's
    // join (a colour changed since included). The value records of those
    // holding values follow in the same order.
    TEST_F(PlayerManagerTest, ANewcomerIsToldEveryPlayerPresentOnceInPoolOrder)
    {
        std::vector<Joined> present;
        for (uint64_t i = 0; i < 4; ++i)
            present.push_back(Join("Present" + std::to_string(i), 300 + i));

        // 4 present plus this newcomer makes 5 in the pool, enough for the scrambled ids to leave
        // the pool out of id order; the ASSERT below guards that.
        Joined first = Join("Newcomer", 400);
        ASSERT_FALSE(PoolInIdOrder());
        EXPECT_EQ(ReceivedBy(first), ExpectedFor(first));

        present[2].player->SetColor(vesk::Colour(10, 20, 30, 255));
        // Players 0, 1 and 3 now hold values and player 2 does not, so the count expected below is
        // 3.
        for (std::size_t i : {0u, 1u, 3u})
            present[i].player->SetNetworkValue("rank", static_cast<double>(i));
        Joined second = Join("Later", 401);
        const auto expected = ExpectedFor(second);
        const auto received = ReceivedBeforeMarker(*second.client);
        Announcements announced;
        for (const auto& message : Only(received, PlayerJoinRpc))
            announced.push_back(ArgumentBytes(message));
        EXPECT_EQ(announced, expected);
        // Confirms the expected announcement carries present[2]'s new colour, so the comparison
        // above checks the value at Later's join and not a stale one.
        EXPECT_NE(std::find(expected.begin(), expected.end(), ExpectedPlayerJoin(*present[2].player)),
            expected.end());

        // u32 count, then the records of the holders.
        ExpectedBits values;
        values.U32(3);
        // Walks the pool in its own order; only players for which WriteValues returns true add a
        // record. "Newcomer" holds no values, so it adds none.
        for (const auto& player : manager->GetPlayers())
        {
            RakNet::BitStream record;
            if (player != second.player && player->WriteValues(record))
                values.Raw(record);
        }
        const auto valuesReceived = Only(received, PlayerValuesRpc);
        ASSERT_EQ(valuesReceived.size(), 1u);
        EXPECT_EQ(ArgumentBytes(valuesReceived[0]), values.Bytes());
    }

    // Newcomers share the runs of announcements that did not change since an
    // earlier newcomer was sent them; each is still told every player present
    // once, in the pool's order, as it is at its own join.
    TEST_F(PlayerManagerTest, NewcomersSharingRunsOfAnnouncementsAreEachToldWhatIsPresentAtTheirJoin)
    {
        // With runs of 2 and 7 players present, the announcements span several runs, and each
        // change below lands in a different run.
        manager->SetAnnouncementRunLength(2);
        std::vector<Joined> joined;
        // As many as the fixture's peer takes, with the newcomers below.
        for (uint64_t i = 0; i < 7; ++i)
            joined.push_back(Join("Present" + std::to_string(i), 500 + i));
        ASSERT_FALSE(PoolInIdOrder());

        // Changes made before each newcomer joins. By the fifth step joined[7] to joined[10] are
        // newcomers 0 to 3, so joined[8] is newcomer 1: a colour change to a player that arrived
        // as a newcomer itself. joined[6] leaves at the fourth step.
        const std::vector<std::function<void()>> between = {
            [] {},
            [&] { joined[3].player->SetColor(vesk::Colour(1, 2, 3, 255)); },
            [] {},
            [&] { manager->Remove(services->GuidOf(*joined[6].client)); },
            [&] {
                joined[1].player->SetColor(vesk::Colour(4, 5, 6, 255));
                joined[8].player->SetColor(vesk::Colour(7, 8, 9, 255));
            },
            [] {},
        };
        for (std::size_t i = 0; i < between.size(); ++i)
        {
            between[i]();
            // Each newcomer's expected list is taken after its own join, so it covers every change
            // made so far.
            Joined newcomer = Join("Newcomer" + std::to_string(i), 600 + i);
            EXPECT_EQ(ReceivedBy(newcomer), ExpectedFor(newcomer)) << "newcomer " << i;
            joined.push_back(std::move(newcomer));
        }
    }

    // A player who leaves while a newcomer is still being sent those present
    // is announced to it and then gone from it, never the one without the
    // other.
    TEST_F(PlayerManagerTest, APlayerLeavingRightAfterANewcomerJoinedReachesItAnnouncedThenGone)
    {
        Joined staying = Join("Staying", 71);
        Joined leaving = Join("Leaving", 72);
        const uint32_t leavingId = leaving.player->GetId();
        Joined newcomer = Join("Newcomer", 73);
        // Removed right after the newcomer's add and before anything has been pumped to it, so the
        // quit is sent while the newcomer is still receiving those present.
        manager->Remove(services->GuidOf(*leaving.client));

        const auto received = ReceivedBeforeMarker(*newcomer.client);
        std::vector<std::string> seen;
        for (const auto& message : received)
        {
            uint32_t id = 0;
            // Join and quit payloads both begin with the player's u32 id, so this first read names
            // the player for either kind of message.
            message.Arguments()->Read(id);
            if (message.IsRpc(PlayerJoinRpc))
                seen.push_back("join " + std::to_string(id));
            else if (message.IsRpc(PlayerQuitRpc))
                seen.push_back("quit " + std::to_string(id));
        }
        const std::string join = "join " + std::to_string(leavingId);
        const std::string quit = "quit " + std::to_string(leavingId);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), join), 1);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), quit), 1);
        // The join must come before the quit; a quit alone or a join alone fails one of the counts
        // above.
        EXPECT_LT(std::find(seen.begin(), seen.end(), join), std::find(seen.begin(), seen.end(), quit));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "join " + std::to_string(staying.player->GetId())), 1);
    }

    TEST_F(PlayerManagerTest, AddedPlayerStandsAtItsRequestedPositionInTheDefaultWorldAndTheGrid)
    {
        Joined joined = Join("Walker", 7);
        auto player = joined.player;
        EXPECT_EQ(player->GetPosition(), Vector3(1.0f, 2.0f, 3.0f));
        auto world = services->GetDefaultWorld();
        EXPECT_EQ(player->GetWorld().lock(), world);
        EXPECT_EQ(world->GetPlayers().count(player), 1u);
        // The cell comes from x and z of the requested position (1, 2, 3).
        auto cell = services->grid->FindCell(services->grid->GetCellId(1.0f, 3.0f));
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->GetObjects().count(player), 1u);
        // Joining a world fires no world change.
        EXPECT_TRUE(services->scripts->fired.empty());

        // Everyone, the newcomer included, is told its world.
        const auto world_rpcs = ReceivedBeforeMarker(*joined.client, WorldRpc);
        ASSERT_EQ(world_rpcs.size(), 1u);
        ExpectedBits expected;
        // The player's id followed by a u32 of 0.
        expected.U32(player->GetId()).U32(0);
        EXPECT_EQ(ArgumentBytes(world_rpcs[0]), expected.Bytes());

        EXPECT_EQ(manager->GetById(player->GetId()).lock(), player);
        EXPECT_EQ(manager->GetByGuid(services->GuidOf(*joined.client)).lock(), player);
        EXPECT_EQ(manager->GetBySteamId(SteamID(7)).lock(), player);
        // The next id and SteamID 8 are unused, so both lookups must come back expired.
        EXPECT_TRUE(manager->GetById(player->GetId() + 1).expired());
        EXPECT_TRUE(manager->GetBySteamId(SteamID(8)).expired());
    }

    TEST_F(PlayerManagerTest, RefusedAddsLeaveThePoolAsItWas)
    {
        Joined present = Join("Present", 500);
        // Connected but never added, so its GUID is free and only the SteamID clashes in the third
        // case.
        auto other = services->Connect();

        struct Case
        {
            const char* what;
            RakNet::RakNetGUID guid;
            uint64_t steamId;
            const char* warning;
        };
        // A GUID already in the pool, a GUID with no connection behind it, and a free GUID with
        // SteamID 500 already taken. Each must be refused with its own warning.
        const Case cases[] = {
            {"same connection", services->GuidOf(*present.client), 501,
                "Attempting to add player to pool who already exists"},
            {"connection that is not there", RakNet::RakNetGUID(123456789), 502,
                "Bailed when adding player. Had an unassigned player index"},
            {"platform id in use", services->GuidOf(*other), 500,
                "Attempting to add player to pool whose SteamID is already in use, SteamID: 500"},
        };
        for (const auto& c : cases)
        {
            vesk::test::LogCapture log;
            EXPECT_EQ(manager->Add(JoinRequest("Again", c.steamId), c.guid), nullptr) << c.what;
            EXPECT_NE(log.Text().find(c.warning), std::string::npos) << c.what << ": " << log.Text();
            // Still only the present player after every refusal, and SteamID 500 still finds that
            // same player.
            EXPECT_EQ(manager->GetPlayerCount(), 1u) << c.what;
            EXPECT_EQ(manager->GetBySteamId(SteamID(500)).lock(), present.player) << c.what;
        }
    }

    TEST_F(PlayerManagerTest, RemovalFiresQuitWhileThePlayerIsStillEverywhereThenTellsTheOthers)
    {
        Joined leaving = Join("Leaving", 61);
        Joined staying = Join("Staying", 62);
        const uint32_t id = leaving.player->GetId();
        auto cell = services->grid->FindCell(services->grid->GetCellId(1.0f, 3.0f));
        ASSERT_NE(cell, nullptr);

        bool checked = false;
        // Runs during the PlayerQuit event, while the player must still be findable by id, listed
        // in its grid cell and placed in a world.
        services->scripts->hook = [&](uint32_t event, const vesk::EventArguments&) {
            if (event == events::PlayerQuit)
            {
                auto found = manager->GetById(id).lock();
                EXPECT_NE(found, nullptr);
                EXPECT_EQ(cell->GetObjects().count(found), 1u);
                EXPECT_TRUE(found->GetWorld().lock() != nullptr);
                checked = true;
            }
            return true;
        };
        std::weak_ptr<Player> gone = leaving.player;
        // The test keeps only a weak pointer, so gone.expired below shows that nothing else holds
        // the player after its removal.
        leaving.player.reset();
        manager->Remove(services->GuidOf(*leaving.client));

        EXPECT_TRUE(checked);
        EXPECT_EQ(services->scripts->Ids(),
            (std::vector<uint32_t>{events::PlayerQuit, events::EntityDespawn, events::EntityRemove}));
        EXPECT_TRUE(gone.expired());
        EXPECT_TRUE(manager->GetById(id).expired());
        // Only the staying player is left in the cell.
        EXPECT_EQ(cell->GetObjects().size(), 1u);
        // The auth session is ended for the leaving player's SteamID, 61.
        EXPECT_EQ(services->endedSessions, std::vector<uint64_t>{61});

        const auto quits = ReceivedBeforeMarker(*staying.client, PlayerQuitRpc);
        ASSERT_EQ(quits.size(), 1u);
        ExpectedBits expected;
        expected.U32(id);
        EXPECT_EQ(ArgumentBytes(quits[0]), expected.Bytes());

        vesk::test::LogCapture log;
        // An unknown GUID is logged with its numeric value and leaves the pool untouched; the
        // unassigned GUID is logged by name.
        manager->Remove(RakNet::RakNetGUID(42));
        EXPECT_NE(log.Text().find("Attempting to remove player from pool who doesn't exist, Guid: 42"),
            std::string::npos);
        manager->Remove(RakNet::UNASSIGNED_RAKNET_GUID);
        EXPECT_NE(log.Text().find("doesn't exist, Guid: UNASSIGNED_RAKNET_GUID"), std::string::npos);
        EXPECT_EQ(manager->GetPlayerCount(), 1u);
    }

    // Received messages carry their connection's slot beside its id; the
    // player is found by the id whatever the slot says, and a slot whose
    // player left finds nobody.
    TEST_F(PlayerManagerTest, PlayersAreFoundByConnectionIdWhateverSlotItCarries)
    {
        Joined first = Join("First", 71);
        Joined second = Join("Second", 72);
        const uint64_t firstId = services->GuidOf(*first.client).g;
        const auto slotOf = [&](const Joined& joined) {
            return static_cast<RakNet::SystemIndex>(
                services->peer->GetIndexFromSystemAddress(joined.client->GetBoundAddress()));
        };
        const auto find = [&](uint64_t id, RakNet::SystemIndex slot) {
            RakNet::RakNetGUID guid(id);
            // The same id carrying a different slot; the lookup result must depend on the id
            // alone.
            guid.systemIndex = slot;
            return manager->GetByGuid(guid).lock();
        };
        struct Case
        {
            const char* name;
            uint64_t id;
            RakNet::SystemIndex slot;
            std::shared_ptr<Player> expected;
        };
        for (const Case& c : {Case{"its own slot", firstId, slotOf(first), first.player},
                 Case{"another player's slot", firstId, slotOf(second), first.player},
                 Case{"no slot", firstId, RakNet::UNASSIGNED_PLAYER_INDEX, first.player},
                 Case{"a slot past every connection", firstId, 60000, first.player},
                 Case{"an unknown id in a used slot", 42, slotOf(first), nullptr}})
            EXPECT_EQ(find(c.id, c.slot), c.expected) << c.name;

        const RakNet::SystemIndex leftSlot = slotOf(first);
        manager->Remove(services->GuidOf(*first.client));
        // The slot First left finds nobody, even with First's own id, while Second is still found.
        EXPECT_EQ(find(firstId, leftSlot), nullptr);
        EXPECT_EQ(find(services->GuidOf(*second.client).g, slotOf(second)), second.player);
    }

    TEST_F(PlayerManagerTest, FindByNameMatchesSubstringsWithoutCaseShorterNamesFirst)
    {
        Joined a = Join("xabx", 1);
        Joined b = Join("ab", 2);
        Joined c = Join("Cab", 3);
        Joined d = Join("zzz", 4);

        auto names = [](const std::vector<std::shared_ptr<Player>>& players) {
            std::vector<std::string> result;
            for (const auto& player : players)
                result.push_back(player->GetName());
            return result;
        };
        // "AB" matches "xabx", "ab" and "Cab" regardless of case, with "ab", the shortest name,
        // first. The other two are compared as a set, so their order is not checked.
        const auto found = names(manager->FindByName("AB"));
        ASSERT_EQ(found.size(), 3u);
        EXPECT_EQ(found[0], "ab");
        EXPECT_EQ(std::set<std::string>(found.begin() + 1, found.end()), (std::set<std::string>{"Cab", "xabx"}));
        // The empty string matches every name, and a letter no name contains matches none.
        EXPECT_EQ(manager->FindByName("").size(), 4u);
        EXPECT_TRUE(manager->FindByName("q").empty());
    }

    TEST_F(PlayerManagerTest, NamesAreInUseWithoutRegardToCaseUntilTheirPlayerLeaves)
    {
        Joined alice = Join("Alice", 11);
        Joined bob = Join("bob", 12);

        const std::vector<std::pair<std::string, bool>> cases = {
            {"Alice", true}, {"aLICE", true}, {"BOB", true}, {"Alic", false}, {"Alice2", false}, {"", false}};
        for (const auto& [name, inUse] : cases)
            EXPECT_EQ(manager->IsNameInUse(name), inUse) << name;

        manager->Remove(services->GuidOf(*alice.client));
        EXPECT_FALSE(manager->IsNameInUse("alice"));
        EXPECT_TRUE(manager->IsNameInUse("Bob"));
        // The name freed when Alice left can be taken again, in a different case, and is then in
        // use once more.
        Joined again = Join("ALICE", 13);
        EXPECT_TRUE(manager->IsNameInUse("alice"));
    }

    // A newcomer is sent the values record exactly while some player present
    // holds networked values, whatever was set, replaced and removed before.
    TEST_F(PlayerManagerTest, ANewcomerGetsValuesWhileAPlayerPresentHoldsNetworkedOnes)
    {
        Joined holder = Join("Holder", 21);
        // Returns how many values messages the newcomer got and the u32 record count at the start
        // of the first; (0, 0) when none was sent.
        const auto recordsFor = [&](const std::string& name, uint64_t steamId) {
            Joined newcomer = Join(name, steamId);
            const auto values = ReceivedBeforeMarker(*newcomer.client, PlayerValuesRpc);
            uint32_t records = 0;
            if (!values.empty())
                values[0].Arguments()->Read(records);
            return std::make_pair(values.size(), records);
        };
        using Sent = std::pair<std::size_t, uint32_t>;

        holder.player->SetValue("local", 1.0);
        EXPECT_EQ(recordsFor("A", 22), (Sent{0, 0})) << "a value that is not networked";

        holder.player->SetNetworkValue("rank", 3.0);
        holder.player->SetNetworkValue("tier", 1.0);
        // Setting nullopt removes rank, which leaves tier as the only networked value: one message
        // holding one record.
        holder.player->SetNetworkValue("rank", std::nullopt);
        EXPECT_EQ(recordsFor("B", 23), (Sent{1, 1})) << "one networked value left";

        // A local value under the same key replaces the networked one, so nothing is left to send.
        holder.player->SetValue("tier", 2.0);
        EXPECT_EQ(recordsFor("C", 24), (Sent{0, 0})) << "the networked value replaced by a local one";

        // Networked again, but its holder leaves before the next newcomer arrives.
        holder.player->SetNetworkValue("tier", 2.0);
        manager->Remove(services->GuidOf(*holder.client));
        EXPECT_EQ(recordsFor("D", 25), (Sent{0, 0})) << "its holder left";
    }

    // The update pass: one observer that has the mover streamed in.
    class UpdatePassTest : public PlayerManagerTest
    {
    protected:
        void SetUp() override
        {
            observer = Join("Observer", 1);
            mover = Join("Mover", 2);
            vesk::entities::StreamableObject::StreamInTo(observer.player, mover.player);
        }

        void Move(float x)
        {
            // Each move leaves a pending on-foot sync at position x, with a camera and full
            // health. The tests then check whether a pass has cleared it.
            vesk::packets::OnFootSyncBody body;
            body.transform.position = Vector3(x, 0.0f, 0.0f);
            body.transform.camera = vesk::packets::TransformComponent::Camera{Vector3(5.0f, 0.0f, 0.0f), true};
            body.health = 100.0f;
            mover.player->ApplyOnFootSync(body);
        }

        Joined observer;
        Joined mover;
    };

    TEST_F(UpdatePassTest, PassesRunWhenTheSyncIntervalHasPassedSinceTheLastOne)
    {
        services->syncUpdate = 180;
        // A first pass sets the start of the interval.
        const int64_t start = vesk::Timer::Now() + 1000 * 10000LL;
        manager->SendUpdates(start);
        std::vector<bool> ran;
        for (int tick = 1; tick <= 6; ++tick)
        {
            Move(static_cast<float>(tick));
            manager->SendUpdates(start + tick * 100 * 10000LL);
            // A cleared pending sync is what shows that a pass ran on this tick.
            ran.push_back(mover.player->GetPendingSync() == SyncKind::None);
        }
        EXPECT_EQ(ran, (std::vector<bool>{false, true, false, true, false, true}));
    }

    TEST_F(UpdatePassTest, TheObserverGetsThePendingSyncWithTheMoversIdAndNoCamera)
    {
        Move(9.0f);
        // The newest sync body as relayed: the mover's id, the camera dropped.
        vesk::packets::OnFootSyncPacket relayed;
        relayed.hasPlayerId = true;
        relayed.playerId = mover.player->GetId();
        relayed.body = mover.player->GetLastOnFootSync();
        ASSERT_TRUE(relayed.body.transform.camera.has_value());
        // The camera is dropped only in this copy; the mover's stored sync keeps it, as the ASSERT
        // above confirms.
        relayed.body.transform.camera.reset();
        RakNet::BitStream entry;
        relayed.Serialize(entry);
        ExpectedBits expected;
        // The message id byte 139, a u16 of 1, the relayed packet, then padding to a whole byte.
        expected.U8(139).U16(1).Raw(entry).Align();

        manager->SendUpdates(vesk::Timer::Now() + 1000 * 10000LL);
        const auto update = observer.client->WaitFor([](const ReceivedMessage& m) { return m.id == 139; }, 5s);
        ASSERT_TRUE(update);
        EXPECT_EQ(update->data, expected.Bytes());
        EXPECT_EQ(mover.player->GetPendingSync(), SyncKind::None);
        // The mover sees nobody moving: it gets no update at all.
        EXPECT_FALSE(mover.client->WaitFor([](const ReceivedMessage& m) { return m.id == 139; }, 200ms));
    }

    TEST_F(UpdatePassTest, APendingSyncNobodyStreamsWaitsForAViewer)
    {
        vesk::entities::StreamableObject::StreamOutFrom(observer.player, mover.player);
        Move(3.0f);
        // With no viewer the sync stays pending instead of being dropped.
        manager->SendUpdates(vesk::Timer::Now() + 1000 * 10000LL);
        EXPECT_EQ(mover.player->GetPendingSync(), SyncKind::OnFoot);

        vesk::entities::StreamableObject::StreamInTo(observer.player, mover.player);
        // 1000 × 10000 after the first pass, well past the interval of 180, so this second pass
        // runs and now has a viewer to send to.
        manager->SendUpdates(vesk::Timer::Now() + 2000 * 10000LL);
        EXPECT_EQ(mover.player->GetPendingSync(), SyncKind::None);
        EXPECT_TRUE(observer.client->WaitFor([](const ReceivedMessage& m) { return m.id == 139; }, 5s));
    }

    TEST_F(UpdatePassTest, APlayerInAnotherWorldIsLeftOut)
    {
        // In a newly created world the mover is skipped: its sync stays pending and the observer
        // receives nothing within 200 ms.
        mover.player->SetWorld(services->worlds->CreateWorld());
        Move(3.0f);
        manager->SendUpdates(vesk::Timer::Now() + 1000 * 10000LL);
        EXPECT_EQ(mover.player->GetPendingSync(), SyncKind::OnFoot);
        EXPECT_FALSE(observer.client->WaitFor([](const ReceivedMessage& m) { return m.id == 139; }, 200ms));
    }
}
