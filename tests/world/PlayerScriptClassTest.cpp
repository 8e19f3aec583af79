/*
 * Checks what scripts see of a player through its Lua bindings, using clients that join an
 * in-process server over the network. Each test joins players through the shared script fixture,
 * runs Lua chunks with ExpectLua, and compares every chunk's printed results or error text. Some
 * steps reach the C++ player through the player manager to make it enter or leave a vehicle, or to
 * apply a sync body, and then check that scripts observe the change. Leave is the one helper that
 * makes a player disappear, so the removed-object cases follow it.
 */
#include "world/ScriptFixture.h"

#include "lib/RpcClient.h"

#include "core/Server.h"
#include "net/RpcIds.h"
#include "net/packets/SyncPackets.h"
#include "support/LogCapture.h"
#include "world/PlayerManager.h"

#include <gtest/gtest.h>

namespace
{
    using namespace std::chrono_literals;
    using vesk::test::ExpectLua;

    // The error every script call on a player object gets once that player has left the server.
    const std::string removed = "error: Runtime Error: Non-existent object used in statement. Was it removed?";

    class PlayerScript : public ::testing::Test, protected vesk::test::ScriptFixture
    {
    protected:
        vesk::test::InProcessServer& Server() { return harness.GetServer(); }

        // Goes through the manager's weak reference, so the result is null once the player has
        // been removed.
        std::shared_ptr<vesk::entities::Player> PlayerById(uint32_t id)
        {
            return Server().GetServer().GetPlayerManager()->GetById(id).lock();
        }

        // Disconnects the client and ticks until its player is gone.
        void Leave(std::unique_ptr<vesk::tools::RpcClient>& client)
        {
            // The count is taken before the disconnect, so the wait ends as soon as one player
            // fewer is present, whatever the starting count was.
            const size_t before = Server().GetServer().GetPlayerManager()->GetPlayerCount();
            client->Disconnect();
            // Resetting the pointer drops the caller's client, so a test cannot keep using a
            // connection that has closed.
            client.reset();
            ASSERT_TRUE(Server().TickUntil(
                [&] { return Server().GetServer().GetPlayerManager()->GetPlayerCount() < before; }));
        }
    };

    TEST_F(PlayerScript, AJoinedPlayer)
    {
        // The 64-bit id is shown below in its textual form, STEAM_0:1:1, and a new player is not
        // yet fully authenticated.
        auto client = Server().Join("Alice", 76561197960265731ull);
        // The first player to join gets id 0. With nothing equipped the weapon id is 0, and the
        // address is the loopback one because the client runs in the same process.
        ExpectLua(harness, {
            {"p = Player.GetById(0) return tostring(p) == p:GetName(), p:GetName(), p.__type", "true, Alice, Player"},
            {"return p:GetEquippedWeapon().id, p:GetIP(), p == Player.GetById(0), p:GetId()", "0, 127.0.0.1, true, 0"},
            {"return tostring(p:GetSteamId()), p:IsFullyAuthenticated(), p:GetWorld() == DefaultWorld",
             "STEAM_0:1:1, false, true"},
            {"return Server:GetPlayerCount(), Server:GetPlayers()() == p", "1, true"},
            {"return p:GetVehicle(), p:InVehicle(), next(p:GetInventory())", "nil, false, nil"},
            {"return DefaultWorld:GetPlayers()() == p", "true"},
        });
        // After the leave, the global p still holds the old object: calls on it fail, but it still
        // compares equal to itself, and a lookup of id 0 gives nil.
        Leave(client);
        ExpectLua(harness, {
            {"return p:GetName()", removed},
            {"return Player.GetById(0), p == p", "nil, true"},
            {"return Server:GetPlayerCount()", "0"},
        });
    }

    TEST_F(PlayerScript, ValuesAndActions)
    {
        auto client = Server().Join("Alice", 1);
        // GetValue also returns values set with SetNetworkValue. Setting nil removes a key, while
        // a table or a missing value is refused with the same message by both setters. The last
        // chunk only has to run without error, so its expected output is empty.
        ExpectLua(harness, {
            {"p = Player.GetById(0) p:SetValue('k', 5) p:SetNetworkValue('n', 'text') "
             "return p:GetValue('k'), p:GetValue('n'), p:GetValue('none')",
             "5, text, nil"},
            {"p:SetValue('k', nil) return p:GetValue('k')", "nil"},
            {"p:SetValue('k', {})", "error: Runtime Error: Unsupported type provided to SetValue"},
            {"p:SetValue('k')", "error: Runtime Error: Unsupported type provided to SetValue"},
            {"p:SetNetworkValue('k')", "error: Runtime Error: Unsupported type provided to SetValue"},
            {"p:SetHealth(0.5) p:SetModelId(3) p:SetMoney(7) return p:GetHealth(), p:GetModelId(), p:GetMoney()",
             "0.5, 3, 7"},
            {"p:SetPosition(Vector3(1, 2, 3)) p:Teleport(Vector3(), Angle()) return tostring(p:GetPosition())",
             "1.000000, 2.000000, 3.000000"},
            {"p:GiveWeapon(1, Weapon(5, 10, 20)) local w = p:GetInventory()[1] return w.id, w.ammo_clip, w.ammo_reserve",
             "5, 10, 20"},
            {"p:ClearInventory() return next(p:GetInventory())", "nil"},
            {"p:EnterVehicle(Vehicle.Create(1, Vector3(), Angle()), 0) p:EnableAutoAim(p) p:DisableAutoAim(p)", ""},
        });
    }

    TEST_F(PlayerScript, DriversAndOccupants)
    {
        auto driver = Server().Join("Driver", 1);
        auto passenger = Server().Join("Passenger", 2);
        ExpectLua(harness, {{"v = Vehicle.Create(1, Vector3(), Angle()) return v:GetId()", "0"}});
        // These calls make player 0 the driver and player 1 an occupant of vehicle 0, the vehicle
        // the script just created, as the checks below expect.
        PlayerById(0)->OnEnterVehicle(0, true, 0);
        PlayerById(1)->OnEnterVehicle(0, false, 1);
        ExpectLua(harness, {
            {"return v:GetDriver() == Player.GetById(0), #v:GetOccupants()", "true, 2"},
            {"return Player.GetById(1):GetVehicle() == v, Player.GetById(1):InVehicle()", "true, true"},
        });
        // Once the driver has left, the passenger stays as the first occupant and the vehicle has
        // no driver.
        PlayerById(0)->OnExitVehicle();
        ExpectLua(harness, {{"return v:GetDriver(), v:GetOccupants()[1] == Player.GetById(1)", "nil, true"}});
    }

    // What a module sees of a newcomer in its PlayerJoin handler.
    class PlayerJoinScript : public ::testing::Test, protected vesk::test::LoadedModules
    {
    };

    // The handler saves a reference in kept, so the checks after the leave show that a reference
    // held inside a module also goes dead.
    TEST_F(PlayerJoinScript, TheJoiningPlayer)
    {
        Start({{"m/server/main.lua",
                "Events:Subscribe('PlayerJoin', function(args) local p = args.player "
                "seen = table.concat({tostring(tostring(p) == p:GetName()), p.__type, p:GetEquippedWeapon().id, "
                "p:GetIP(), tostring(p == Player.GetById(p:GetId()))}, ' ') kept = p end)"}});
        auto client = server->Join("Alice", 1);
        EXPECT_EQ(RunIn("m", "return seen"), "true Player 0 127.0.0.1 true");
        client->Disconnect();
        // The wait is for zero players, because this fixture starts with no other player on the
        // server.
        ASSERT_TRUE(server->TickUntil([&] { return server->GetServer().GetPlayerManager()->GetPlayerCount() == 0; }));
        EXPECT_EQ(RunIn("m", "return kept:GetName()"),
                  "error: Runtime Error: Non-existent object used in statement. Was it removed?");
        EXPECT_EQ(RunIn("m", "return Player.GetById(0)"), "nil");
    }

    // Matching ignores case, so 'BOB' finds both bob and Bobby, and the expected order is not the
    // join order. An empty pattern matches all three players and 'zz' matches none.
    TEST_F(PlayerScript, MatchByName)
    {
        auto bobby = Server().Join("Bobby", 1);
        auto bob = Server().Join("bob", 2);
        auto carol = Server().Join("Carol", 3);
        ExpectLua(harness, {
            {"local t = {} for i, p in ipairs(Player.Match('BOB')) do t[i] = p:GetName() end return table.concat(t, ' ')",
             "bob Bobby"},
            {"return #Player.Match(''), #Player.Match('zz')", "3, 0"},
        });
    }

    // The aim target is refused until the player has an on-foot sync.
    TEST_F(PlayerScript, AimTargets)
    {
        auto shooter = Server().Join("Shooter", 1);
        auto target = Server().Join("Target", 2);
        auto player = PlayerById(0);
        ASSERT_TRUE(player);
        // The target stands at (10, 0, 0). Once the aim names player 1, the offset (1, 2, 3) is
        // added to that position, which gives 11, 2, 3.
        PlayerById(1)->SetPosition(vesk::Vector3(10, 0, 0));
        ExpectLua(harness, {{"Player.GetById(0):GetAimTarget()",
                             "error: Runtime Error: Cannot get aim position of player not on-foot/stunt-position!"}});

        vesk::packets::OnFootSyncBody body;
        body.aim.offset = vesk::Vector3(1, 2, 3);
        player->ApplyOnFootSync(body);
        ExpectLua(harness, {{"local t = Player.GetById(0):GetAimTarget() return tostring(t.position), t.entity",
                             "1.000000, 2.000000, 3.000000, nil"}});

        body.aim.playerId = 1;
        player->ApplyOnFootSync(body);
        ExpectLua(harness, {{"local t = Player.GetById(0):GetAimTarget() "
                             "return t.player == Player.GetById(1), t.entity == t.player, tostring(t.position)",
                             "true, true, 11.000000, 2.000000, 3.000000"}});

        // After the aimed-at player has left, GetAimTarget returns an empty table.
        Leave(target);
        ExpectLua(harness, {{"return next(Player.GetById(0):GetAimTarget())", "nil"}});
    }

    TEST_F(PlayerScript, ChatLines)
    {
        vesk::test::LogCapture log;
        auto client = Server().Join("Alice", 1);
        auto other = Server().Join("Bob", 2);
        ExpectLua(harness, {{"Chat:Send(Player.GetById(0), 'to you', Color(1, 2, 3))", ""},
                            {"Chat:Broadcast('to all', Color(4, 5, 6))", ""}});
        // Alice waits twice, once for her private line and once for the broadcast, while Bob
        // receives only the broadcast.
        ASSERT_TRUE(client->WaitForRpc(vesk::rpcs::ChatMessageRpc, 5s));
        ASSERT_TRUE(client->WaitForRpc(vesk::rpcs::ChatMessageRpc, 5s));
        ASSERT_TRUE(other->WaitForRpc(vesk::rpcs::ChatMessageRpc, 5s));
        // Neither chat text may appear in the captured log.
        EXPECT_EQ(log.Text().find("to all"), std::string::npos);
        EXPECT_EQ(log.Text().find("to you"), std::string::npos);

        ExpectLua(harness, {{"kept = Player.GetById(0)", ""}});
        Leave(client);
        // Sending to a player who has left is a runtime error. Calling Send without a colour
        // matches no overload, and the error lists the only signature there is.
        ExpectLua(harness, {
            {"Chat:Send(kept, 'x', Color(1, 2, 3))", "error: Runtime Error: The player does not exist!"},
            {"Chat:Send(Player.GetById(1), 'x')", "error: No matching overload found, candidates:\n"
                                                  "    void Chat:Send(Player, string, Color)"},
        });
    }
}
