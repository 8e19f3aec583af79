// vesk-client against the real server: a game mode driven by chat lines and
// entries, with what comes back printed decoded.
#include "support/LoopbackServer.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
    using namespace std::chrono_literals;

    class ClientProcess : public vesk::test::LoopbackServerTest
    {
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
}
