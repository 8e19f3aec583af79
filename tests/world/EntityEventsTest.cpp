// The entity script classes as loaded modules see them: the events of
// creation and removal, the module list, and what the server binary's first
// vehicle draws.
#include "world/ScriptFixture.h"

#include "support/LoopbackServer.h"

#include "lib/RpcClient.h"
#include "net/RpcIds.h"
#include "world/CheckpointManager.h"

#include <gtest/gtest.h>

namespace
{
    // Mixes gtest's test class into the support helpers, so tests call Start and RunIn directly.
    class LoadedModules : public ::testing::Test, protected vesk::test::LoadedModules
    {
    };

    // Each event is recorded as "name type inDefaultWorld enabled". Seen() returns the list and
    // empties it, so each case sees only the events its own snippet caused.
    const char* const recordEvents =
        "seen = {} "
        "local function record(name) return function(args) local e = args.entity "
        "seen[#seen + 1] = name .. ' ' .. e.__type .. ' ' .. tostring(e:GetWorld() == DefaultWorld) .. ' ' "
        ".. tostring(e:GetEnabled()) end end "
        "for _, name in ipairs{'EntitySpawn', 'EntityDespawn', 'EntityRemove'} do "
        "Events:Subscribe(name, record(name)) end "
        "function Seen() local text = table.concat(seen, ', ') seen = {} return text end";

    // While EntitySpawn runs the new entity has no world and none of the
    // creation table's values; the script's Create applies them afterwards.
    TEST_F(LoadedModules, CreationAndRemovalEvents)
    {
        Start({{"m/server/main.lua", recordEvents}});
        struct Case
        {
            std::string snippet;
            std::string expected;
        };
        // The cases share one server and run in order, so id 0 names entities made by earlier
        // cases. Each expected string is Seen()'s text followed by the snippet's other results,
        // joined by ", ".
        const Case cases[] = {
            {"local c = Checkpoint.Create{position = Vector3(), enabled = false} "
             "return Seen(), c:GetWorld() == DefaultWorld, c:GetEnabled()",
             "EntitySpawn Checkpoint false true, true, false"},
            {"local v = Vehicle.Create{model_id = 1, position = Vector3(), angle = Angle(), enabled = false} "
             "return Seen(), v:GetEnabled()",
             "EntitySpawn Vehicle false true, false"},
            {"local o = StaticObject.Create(Vector3(), Angle(), 'm') return Seen(), o:GetWorld() == DefaultWorld",
             "EntitySpawn StaticObject false true, true"},
            {"Checkpoint.GetById(0):Respawn() return Seen()",
             "EntityDespawn Checkpoint true false, EntitySpawn Checkpoint true false"},
            {"Checkpoint.GetById(0):Remove() return Seen()",
             "EntityDespawn Checkpoint true false, EntityRemove Checkpoint true false"},
            {"local v = Vehicle.GetById(0) v:Remove() local n = 0 for _ in Server:GetVehicles() do n = n + 1 end "
             "return Seen(), n",
             "EntityDespawn Vehicle true false, EntityRemove Vehicle true false, 1"},
        };
        for (const Case& c : cases)
            EXPECT_EQ(RunIn("m", c.snippet), c.expected) << c.snippet;
    }

    // Both modules handle the event alike: the first to run finds the entity
    // and removes it, the other must find it gone, whichever runs first.
    std::string SeenByBoth(vesk::test::LoadedModules& modules)
    {
        const std::string snippet = "local text = table.concat(seen, ' ') seen = {} return text";
        // One module removes the checkpoint and the other finds it gone, whichever handler ran
        // first. Swapping the two texts into sorted order gives the same string either way.
        std::string first = modules.RunIn("a", snippet);
        std::string second = modules.RunIn("b", snippet);
        if (second < first)
            std::swap(first, second);
        return first + " | " + second;
    }

    TEST_F(LoadedModules, CheckpointRemovedByOneModulesHandlerIsGoneForTheNext)
    {
        const char* const script =
            "seen = {} "
            "for _, name in ipairs{'PlayerEnterCheckpoint', 'PlayerExitCheckpoint'} do "
            "Events:Subscribe(name, function(args) local c = args.checkpoint "
            "seen[#seen + 1] = tostring(IsValid(c)) .. ' ' .. tostring(Checkpoint.GetById(0) ~= nil) "
            "if IsValid(c) then c:Remove() end end) end";
        // Both modules subscribe the same handler, which removes the checkpoint when it is still
        // valid.
        Start({{"a/server/main.lua", script}, {"b/server/main.lua", script}});
        auto client = server->Join("Alice", 1001);
        ASSERT_TRUE(client);
        for (uint32_t rpcId : {vesk::rpcs::EnterCheckpointRpc, vesk::rpcs::ExitCheckpointRpc})
        {
            SCOPED_TRACE(rpcId);
            // The checkpoint from the previous pass was removed, so the new one gets id 0 again.
            ASSERT_EQ(RunIn("a", "return Checkpoint.Create(Vector3()):GetId()"), "0");
            // A weak_ptr watches the manager's checkpoint without keeping it alive. Its expiry
            // shows that Remove really destroyed the entity.
            const std::weak_ptr<vesk::entities::Checkpoint> watched =
                server->GetServer().GetCheckpointManager()->GetById(0);
            ASSERT_FALSE(watched.expired());
            ASSERT_TRUE(client->SendRpc(rpcId, watched.lock()->GetNetworkID(), nullptr));
            ASSERT_TRUE(server->TickUntil([&] { return RunIn("a", "return #seen") == "1"; }));
            // "true true" comes from the first handler, which finds the checkpoint and removes it.
            // "false false" comes from the second, which finds it invalid and no longer found by
            // GetById(0).
            EXPECT_EQ(SeenByBoth(*this), "false false | true true");
            EXPECT_TRUE(watched.expired());
        }
    }

    TEST_F(LoadedModules, ModuleList)
    {
        // Module a has a server script and maps to true, and b has only its folder and maps to
        // false. b_disabled is not listed, which leaves two entries.
        Start({{"a/server/main.lua", "x = 1"}, {"b/", ""}, {"b_disabled/server/main.lua", "x = 1"}});
        EXPECT_EQ(RunIn("a", "local t = Server:GetModules() local n = 0 for _ in pairs(t) do n = n + 1 end "
                           "return t.a, t.b, n"),
                  "true, false, 2");
    }

    class FirstVehicle : public vesk::test::LoopbackServerTest
    {
    };

    // The paint generator is seeded once per process with its standard seed,
    // so the server binary's first vehicle always gets the same tones.
    TEST_F(FirstVehicle, DrawsTheSeededTones)
    {
        dir.WriteFile("scripts/m/server/main.lua",
            "local a, b = Vehicle.Create(1, Vector3(), Angle()):GetColors() "
            "print(string.format('tones %d %d %d %d %d %d', a.r, a.g, a.b, b.r, b.g, b.b))");
        Start();
        // The six numbers are the first vehicle's two colours, each as r, g, b, exactly as the
        // script prints them.
        EXPECT_TRUE(server->WaitForOutput("tones 101 7 112 114 8 126")) << server->Output();
    }
}
