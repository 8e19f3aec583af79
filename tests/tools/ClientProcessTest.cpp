// vesk-client against the real server: a game mode driven by chat lines and
// entries, with what comes back printed decoded.
#include "support/LoopbackServer.h"
#include "support/TestPaths.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace
{
    using namespace std::chrono_literals;
    using vesk::test::ServerProcess;

    constexpr auto Patience = 30s;

    class ClientProcess : public vesk::test::LoopbackServerTest
    {
    protected:
        // The guide's example game mode, beside a probe module that prints
        // what the mode itself does not show.
        void StartExampleMode(const std::string& probe)
        {
            AddExampleMode();
            dir.WriteFile("scripts/probe/server/main.lua", probe);
            Start();
            ASSERT_TRUE(server->WaitForOutput("Module freeroam loaded successfully", Patience)) << server->Output();
            ASSERT_TRUE(server->WaitForOutput("Module probe loaded successfully", Patience)) << server->Output();
        }

        std::unique_ptr<ServerProcess> Client(std::vector<std::string> args)
        {
            args.insert(args.begin(), {"--port", std::to_string(port)});
            return std::make_unique<ServerProcess>(dir.Path(), args, vesk::test::kClientBinary);
        }

        // Every number the probe printed after the word.
        std::vector<std::string> Printed(const std::string& word) const
        {
            const std::string output = server->Output();
            const std::regex line("\\[probe\\] " + word + " ([0-9]+)");
            std::vector<std::string> ids;
            for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
                ids.push_back((*it)[1]);
            return ids;
        }
    };

    TEST_F(ClientProcess, ChatLinesAndEntriesDriveAModuleWhoseAnswersPrintDecoded)
    {
        dir.WriteFile("scripts/mode/server/main.lua", R"(
Events:Subscribe('PlayerChat', function(args)
    if args.text == '/car' then
        Vehicle.Create(2, args.player:GetPosition(), Angle())
    end
    args.player:SendChatMessage('you said ' .. args.text, Color(255, 0, 0))
    return false
end)
Events:Subscribe('PlayerEnterVehicle', function(args)
    args.player:SendChatMessage('driving ' .. args.vehicle:GetId(), Color(0, 255, 0))
end)
)");
        Start();
        // The client listens far longer than the test waits: it is stopped
        // once the last answer has shown.
        vesk::test::ServerProcess client(dir.Path(),
            {"--port", std::to_string(port), "--join", "Alice", "--chat", "hello there", "--chat", "/car",
             "--enter-vehicle", "next", "--listen", "120"},
            vesk::test::kClientBinary);
        for (const char* line : {"init: id 0, name Alice", "chat: you said hello there (colour 0xFFFF0000)",
                                 "chat: you said /car (colour 0xFFFF0000)", "vehicle spawn: network id ",
                                 "chat: driving 0 (colour 0xFF00FF00)"})
            EXPECT_TRUE(client.WaitForOutput(line, 20s)) << line << " missing in:\n" << client.Output();
        EXPECT_EQ(Count("[chat]"), 0u) << "the module kept the lines out of the chat";
    }

    // The mode's spawn point lies far from the origin, and its race puts
    // three checkpoints ahead of the player: they reach the client only when
    // it walks on from where the server put it. Each 'next' takes another.
    TEST_F(ClientProcess, EntriesTakeEachCheckpointOnceWhereTheSpawnPointPutThePlayer)
    {
        // The race removes its checkpoints once the last is entered: a later
        // handler may find the last one gone.
        StartExampleMode(R"(
local function Id(checkpoint) return checkpoint and checkpoint:GetId() or 'gone' end
Events:Subscribe('PlayerEnterCheckpoint', function(args) print('entered ' .. Id(args.checkpoint)) end)
Events:Subscribe('PlayerExitCheckpoint', function(args) print('left ' .. Id(args.checkpoint)) end)
)");
        auto client = Client({"--join", "Alice", "--onfoot", "8", "--chat", "/race", "--enter-checkpoint", "next",
            "--exit-checkpoint", "last", "--enter-checkpoint", "next", "--enter-checkpoint", "next", "--listen", "1"});
        EXPECT_EQ(client->WaitForExit(60s), 0) << client->Output();
        EXPECT_NE(client->Output().find("chat: Race started"), std::string::npos) << client->Output();
        EXPECT_EQ(client->Output().find("rpc error"), std::string::npos) << client->Output();

        ASSERT_TRUE(vesk::test::PollUntil([&] { return Count("[probe] entered ") == 3; })) << server->Output();
        const std::vector<std::string> entered = Printed("entered");
        ASSERT_GE(entered.size(), 2u) << server->Output();
        EXPECT_EQ(std::set<std::string>(entered.begin(), entered.end()).size(), entered.size()) << server->Output();
        EXPECT_EQ(Printed("left"), std::vector<std::string>{entered.front()}) << server->Output();
    }

    // A vehicle made when the mode loads has spawned on the client before
    // any action: 'next' takes it, and only once.
    TEST_F(ClientProcess, NextTakesAVehicleSpawnedBeforeAndAFailedActionNamesTheSkippedOnes)
    {
        StartExampleMode(R"(
Vehicle.Create(2, Vector3(-6540, 209, -3290), Angle())
Events:Subscribe('PlayerEnterVehicle', function(args) print('entered ' .. args.vehicle:GetId()) end)
Events:Subscribe('PlayerExitVehicle', function(args) print('left ' .. args.vehicle:GetId()) end)
)");
        auto client = Client({"--join", "Alice", "--onfoot", "8", "--chat", "hello", "--enter-vehicle", "next",
            "--exit-vehicle", "last", "--enter-vehicle", "next", "--chat", "bye", "--pause", "1", "--wait", "2"});
        EXPECT_EQ(client->WaitForExit(60s), 1) << client->Output();
        EXPECT_NE(client->Output().find("no vehicle spawned in time\n"
                                        "--enter-vehicle next failed; skipped: --chat bye, --pause 1\n"),
            std::string::npos)
            << client->Output();
        EXPECT_EQ(Printed("entered"), std::vector<std::string>{"0"}) << server->Output();
        EXPECT_EQ(Printed("left"), std::vector<std::string>{"0"}) << server->Output();
    }

    // What the mode answers: a death by another player, the client module
    // loaded (its welcome message, printed decoded with the name its client
    // script uses), the client's ready message.
    TEST_F(ClientProcess, DeathsModuleLoadsAndScriptMessagesReachTheMode)
    {
        StartExampleMode("");
        auto bob = Client({"--join", "Bob", "--steam-id", "76561197960287931", "--listen", "120"});
        ASSERT_TRUE(bob->WaitForOutput("init: id 0, name Bob", Patience)) << bob->Output();

        auto alice = Client({"--join", "Alice", "--module-loaded", "freeroam", "--pause", "0.5", "--network",
            "freeroam", "Freeroam.Ready", "{version = 1}", "--die", "0", "--listen", "1"});
        EXPECT_EQ(alice->WaitForExit(60s), 0) << alice->Output();
        for (const char* line : {"network message from module freeroam: Freeroam.Welcome {", "joins = 1",
                                 "spawn = Vector3(-6550, 209, -3290)", "chat: Bob killed Alice"})
            EXPECT_NE(alice->Output().find(line), std::string::npos) << line << " missing in:\n" << alice->Output();
        EXPECT_TRUE(server->WaitForOutput("[freeroam] Alice's client is ready (version 1)", Patience))
            << server->Output();
    }

    TEST_F(ClientProcess, ACallTheServerRefusesSaysWhyAndFailsTheRun)
    {
        Start();
        auto client = Client({"--join", "Alice", "--enter-checkpoint", "123456789", "--listen", "1"});
        EXPECT_EQ(client->WaitForExit(60s), 1) << client->Output();
        EXPECT_NE(client->Output().find("rpc error 1: no object has that network id"), std::string::npos)
            << client->Output();
    }
}
