/*
 * Exercises the script Server object against the fixture's in-process server: counts and entity
 * walks, elapsed time, the ban list file and collision-group messages to connected clients.
 * Snippets go through ExpectLua or harness.Run, which give a result's text, or "error: " followed
 * by the message. The ban tests then read bans.txt from the harness's base path to see what was
 * written. Each entity walk is an iterator whose calls give the next entity, or nil when done.
 */
#include "world/ScriptFixture.h"

#include "api/LuaServer.h"
#include "core/Server.h"
#include "net/RpcIds.h"
#include "shared/Timer.h"
#include "support/ServerProcess.h"

#include "lib/RpcClient.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace
{
    using namespace std::chrono_literals;
    using vesk::test::ExpectLua;

    class LuaServerScript : public ::testing::Test, protected vesk::test::ScriptFixture
    {
    protected:
        // Reads the whole of bans.txt as it stands on disk, so each check sees what the last
        // snippet wrote.
        std::string Bans()
        {
            std::ifstream file(harness.BasePath() + "/bans.txt");
            std::ostringstream text;
            text << file.rdbuf();
            return text.str();
        }
    };

    TEST_F(LuaServerScript, AnEmptyServer)
    {
        // With no entities, each walk's first call already gives nil.
        ExpectLua(harness, {
            {"return Server.__type, Server:GetPlayerCount(), Server:GetPlayers()()", "Server, 0, nil"},
            {"local s = Server:GetElapsedSeconds() return s >= 0 and s < 60", "true"},
            {"return Server:GetVehicles()(), Server:GetCheckpoints()(), Server:GetStaticObjects()()", "nil, nil, nil"},
        });
    }

    TEST_F(LuaServerScript, ElapsedSecondsInSinglePrecision)
    {
        vesk::LuaServer& server = *harness.GetServer().GetServer().GetLuaServer();
        const int64_t start = harness.GetServer().GetServer().GetStartTime();
        // Ticks are counted at 10,000,000 per second, so 15,000,000 ticks past the start gives
        // 1.5.
        EXPECT_EQ(server.GetElapsedSeconds(start), 0.0f);
        EXPECT_EQ(server.GetElapsedSeconds(start + 15000000), 1.5f);
        // 2^24 + 1 ticks round to 2^24 before the division.
        EXPECT_EQ(server.GetElapsedSeconds(start + 16777217), 16777216.0f / 10000000.0f);
    }

    TEST_F(LuaServerScript, WalksInIdOrder)
    {
        // Three checkpoints take ids 0 to 2. After 1 is removed, the next one created takes 1
        // again and the one after it takes 3, and the walk still gives 0 1 2 3 in id order.
        // Vehicles and static objects each number from 0.
        ExpectLua(harness, {
            {"for i = 1, 3 do Checkpoint.Create(Vector3()) end Checkpoint.GetById(1):Remove() "
             "Checkpoint.Create(Vector3()) Checkpoint.Create(Vector3()) "
             "local ids = {} for c in Server:GetCheckpoints() do ids[#ids + 1] = c:GetId() end "
             "return table.concat(ids, ' ')",
             "0 1 2 3"},
            {"for i = 1, 2 do Vehicle.Create(1, Vector3(), Angle()) StaticObject.Create(Vector3(), Angle(), 'm') end "
             "local ids = {} for v in Server:GetVehicles() do ids[#ids + 1] = v.__type .. v:GetId() end "
             "for o in Server:GetStaticObjects() do ids[#ids + 1] = o.__type .. o:GetId() end "
             "return table.concat(ids, ' ')",
             "Vehicle0 Vehicle1 StaticObject0 StaticObject1"},
        });
    }

    // The walks go over what existed when they began: removing or making
    // entities inside one, or calling a kept iterator later, never reaches a
    // removed entity.
    TEST_F(LuaServerScript, WalksOutliveTheirEntities)
    {
        // In the third snippet the first step removes every static object, so the outer walk stops
        // after one pass. In the last snippet, kept, held in a global, still gives nil after full
        // collections.
        ExpectLua(harness, {
            {"for i = 1, 5 do Checkpoint.Create(Vector3()) end "
             "local n = 0 for c in Server:GetCheckpoints() do c:Remove() Checkpoint.Create(Vector3()):Remove() n = n + 1 end "
             "return n, Server:GetCheckpoints()()",
             "5, nil"},
            {"for i = 1, 3 do Checkpoint.Create(Vector3()) end kept = Server:GetCheckpoints() "
             "local first = kept() for c in Server:GetCheckpoints() do c:Remove() end "
             "return first.__type, kept(), kept()",
             "Checkpoint, nil, nil"},
            {"for i = 1, 3 do StaticObject.Create(Vector3(), Angle(), 'm') end "
             "local n = 0 for o in Server:GetStaticObjects() do n = n + 1 "
             "for other in Server:GetStaticObjects() do other:Remove() end end return n",
             "1"},
            {"collectgarbage() collectgarbage() return kept()", "nil"},
        });
    }

    TEST_F(LuaServerScript, Bans)
    {
        ExpectLua(harness, {
            {"Server:AddBan(SteamId('STEAM_0:1:1'))", ""},
        });
        EXPECT_EQ(Bans(), "STEAM_0:1:1\n");
        // IsBanned matches the 64-bit form of the banned id as the same player.
        ExpectLua(harness, {
            {"Server:AddBan(SteamId('STEAM_0:1:1')) return Server:IsBanned(SteamId('76561197960265731'))", "true"},
            {"return Server:IsBanned(SteamId('STEAM_0:0:1'))", "false"},
        });
        // The second AddBan of the same id left the file with one line, not two.
        EXPECT_EQ(Bans(), "STEAM_0:1:1\n");
        ExpectLua(harness, {{"Server:RemoveBan(SteamId('STEAM_0:1:1')) return Server:IsBanned(SteamId('STEAM_0:1:1'))",
                             "false"}});
        EXPECT_EQ(Bans(), "");
        // Removing an id that is not banned still writes the list.
        boost::filesystem::remove(harness.BasePath() + "/bans.txt");
        ExpectLua(harness, {{"Server:RemoveBan(SteamId('STEAM_0:0:5'))", ""}});
        EXPECT_TRUE(boost::filesystem::exists(harness.BasePath() + "/bans.txt"));
        // AddBan takes a SteamId only, so a plain text finds no overload.
        EXPECT_EQ(harness.Run("Server:AddBan('STEAM_0:0:5')").rfind("error: No matching overload found", 0), 0u);
    }

    TEST_F(LuaServerScript, CollisionGroupsReachEveryClient)
    {
        // Two clients connect first so that the check shows each of them receives the message.
        auto first = harness.GetServer().Connect();
        auto second = harness.GetServer().Connect();
        struct Case
        {
            std::string snippet;
            uint32_t rpc;
        };
        for (const Case& c : {Case{"Server:EnableCollision(CollisionGroup.Vehicle)", vesk::rpcs::EnableCollisionGroupRpc},
                 Case{"Server:DisableCollision(CollisionGroup.Vehicle)", vesk::rpcs::DisableCollisionGroupRpc}})
        {
            EXPECT_EQ(harness.Run(c.snippet), "");
            for (auto* client : {first.get(), second.get()})
            {
                auto call = client->WaitForRpc(c.rpc, 5s);
                ASSERT_TRUE(call) << c.snippet;
                // Enable and disable carry the same four argument bytes and are told apart only by
                // their RPC id.
                EXPECT_EQ(call->arguments, (std::vector<uint8_t>{0, 0, 0, 16})) << c.snippet;
            }
        }
    }
}
