// The example game mode of the script authors' guide (docs/examples/freeroam),
// copied into the real server's scripts folder as the README says, played by
// two game clients: its chat commands, spawn point, console command, client
// messages, join counts and clean-up work, and nothing is logged as an error.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/LoopbackServer.h"
#include "support/TestPaths.h"

#include "net/RpcIds.h"
#include "net/packets/WireFormat.h"
#include "shared/Fnv1a32.h"

#include "BitStream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{
    namespace rpcs = vesk::rpcs;
    using namespace std::chrono_literals;
    using vesk::tools::ReceivedMessage;
    using vesk::tools::RpcClient;

    constexpr uint64_t AliceId = 76561197960287930ull;
    constexpr uint64_t BobId = 76561197960287931ull;
    constexpr auto Patience = 20s;

    // [text] of a chat line a script sent ([text][u32 colour]) or of a
    // relayed one ([u32 speaker id][text]); empty for other messages.
    std::optional<std::string> ScriptLine(const ReceivedMessage& m)
    {
        if (!m.IsRpc(rpcs::ChatMessageRpc))
            return std::nullopt;
        auto stream = m.Arguments();
        return vesk::packets::FieldReader(*stream).ReadText();
    }

    std::optional<std::string> RelayedLine(const ReceivedMessage& m)
    {
        if (!m.IsRpc(rpcs::ChatRpc))
            return std::nullopt;
        auto stream = m.Arguments();
        uint32_t speaker = 0;
        stream->Read(speaker);
        return vesk::packets::FieldReader(*stream).ReadText();
    }

    // The console example of the guide as it stands there: the module code
    // of the section's first Lua block and the line it says to type. Empty
    // when the section no longer has that shape.
    std::pair<std::string, std::string> GuideConsoleExample()
    {
        std::ifstream file(std::string(vesk::test::kSourceDir) + "/docs/scripting.md");
        std::ostringstream text;
        text << file.rdbuf();
        const std::string guide = text.str();
        const size_t section = guide.find("\n## Console commands\n");
        const size_t open = guide.find("```lua\n", section);
        const size_t close = guide.find("```", open + 7);
        const size_t typed = guide.find("typed as `", close);
        const size_t end = guide.find('`', typed + 10);
        if (section == std::string::npos || open == std::string::npos || close == std::string::npos ||
            typed == std::string::npos || end == std::string::npos)
            return {};
        return {guide.substr(open + 7, close - open - 7), guide.substr(typed + 10, end - typed - 10)};
    }

    class ExampleMode : public vesk::test::LoopbackServerTest
    {
    protected:
        void StartWithExample()
        {
            AddExampleMode();
            Start();
            ASSERT_TRUE(server->WaitForOutput("Module freeroam loaded successfully", Patience)) << server->Output();
        }

        // Waits for a chat line from the scripts that holds the text; lines
        // before it are passed over.
        bool SeesLine(RpcClient& client, const std::string& text)
        {
            return client
                .WaitFor(
                    [&](const ReceivedMessage& m) {
                        const auto line = ScriptLine(m);
                        return line && line->find(text) != std::string::npos;
                    },
                    Patience)
                .has_value();
        }

        static bool Say(RpcClient& client, const std::string& text) { return vesk::tools::SendChat(client, text); }

        // The first on-foot update with health brings the player to life.
        static void ComeAlive(RpcClient& client)
        {
            vesk::packets::OnFootSyncBody body;
            body.transform.position = vesk::Vector3(100.0f, 50.0f, 100.0f);
            body.health = 100.0f;
            vesk::tools::SendOnFootSync(client, body);
        }

        void ExpectNoErrorLogged()
        {
            EXPECT_EQ(Count("[error]"), 0u) << server->Output();
        }
    };

    TEST_F(ExampleMode, ChatCommandsSpawnPointAndConsoleCommandWork)
    {
        StartWithExample();
        auto alice = Join("Alice", AliceId);
        ASSERT_TRUE(SeesLine(*alice, "Alice joined the server (visit 1)")) << server->Output();
        auto bob = Join("Bob", BobId);
        ASSERT_TRUE(SeesLine(*alice, "Bob joined the server (visit 1)")) << server->Output();
        ASSERT_TRUE(SeesLine(*bob, "Bob joined the server (visit 1)")) << server->Output();

        // The spawn handler puts Alice at the mode's spawn point, not where
        // her update said she was.
        ComeAlive(*alice);
        ASSERT_TRUE(SeesLine(*alice, "Welcome, Alice. Type /help")) << server->Output();
        server->WriteLine("lua freeroam print('at', Player.Match('Alice')[1]:GetPosition())");
        EXPECT_TRUE(server->WaitForOutput("[freeroam] at\t-6550.000000, 209.000000, -3290.000000", Patience))
            << server->Output();

        struct Command
        {
            std::string line;
            std::string answer;
            bool bobSeesIt;
        };
        const Command commands[] = {
            {"/vehicle 2", "Here is your ", false},
            {"/vehicle 0", "Usage: /vehicle <model id from 1 to 91>", false},
            {"/tp bo", "Teleported to Bob", false},
            {"/weather 2", "Alice set the weather to 2", true},
            {"/time 12", "Alice set the time to 12:00", true},
            {"/players", "Players (2): Alice, Bob", false},
            {"/joins", "You have joined 1 time(s). Most visits: Alice 1, Bob 1", false},
            {"/race", "Race started: drive through 3 checkpoints", false},
            {"/nonsense", "Unknown command /nonsense. Type /help.", false},
        };
        for (const Command& command : commands)
        {
            ASSERT_TRUE(Say(*alice, command.line));
            EXPECT_TRUE(SeesLine(*alice, command.answer)) << command.line << "\n" << server->Output();
            if (command.bobSeesIt)
                EXPECT_TRUE(SeesLine(*bob, command.answer)) << command.line;
        }

        // Commands are not relayed: the first line Bob gets from Alice is
        // the plain one.
        ASSERT_TRUE(Say(*alice, "hello"));
        const auto relayed = bob->WaitFor([](const ReceivedMessage& m) { return RelayedLine(m).has_value(); },
                                          Patience);
        ASSERT_TRUE(relayed);
        EXPECT_EQ(RelayedLine(*relayed), "hello");

        server->WriteLine("freeroam say Restart in five minutes");
        EXPECT_TRUE(SeesLine(*alice, "[Server] Restart in five minutes"));
        EXPECT_TRUE(SeesLine(*bob, "[Server] Restart in five minutes"));
        ExpectNoErrorLogged();
    }

    TEST_F(ExampleMode, ClientMessagesJoinCountsAndCleanUpWork)
    {
        StartWithExample();
        auto alice = Join("Alice", AliceId);
        const auto files = alice->WaitFor([](const ReceivedMessage& m) { return m.IsRpc(rpcs::ClientScriptFilesRpc); },
                                          Patience);
        ASSERT_TRUE(files) << server->Output();
        auto filesStream = files->Arguments();
        EXPECT_EQ(vesk::packets::FieldReader(*filesStream).ReadText(), "freeroam");

        // The client reports the module loaded; the server module welcomes it
        // and hears its answer.
        RakNet::BitStream loaded;
        vesk::packets::WriteText(loaded, "freeroam");
        ASSERT_TRUE(alice->SendRpc(rpcs::ClientModuleLoadedRpc, RakNet::NetworkID(0), &loaded));
        const auto welcome = alice->WaitFor(
            [](const ReceivedMessage& m) { return m.IsRpc(rpcs::ClientNetworkEventRpc); }, Patience);
        ASSERT_TRUE(welcome) << server->Output();
        auto welcomeStream = welcome->Arguments();
        vesk::packets::FieldReader reader(*welcomeStream);
        EXPECT_EQ(reader.ReadText(), "freeroam");
        EXPECT_EQ(reader.Read<uint32_t>(), vesk::util::Fnv1a32("Freeroam.Welcome"));

        // [text module][u32 message id][table {version = 1}]
        RakNet::BitStream ready;
        vesk::packets::WriteText(ready, "freeroam");
        ready.Write(vesk::util::Fnv1a32("Freeroam.Ready"));
        ready.Write(uint8_t(8));
        ready.AlignWriteToByteBoundary();
        ready.Write(uint32_t(1));
        ready.Write(uint8_t(2));
        vesk::packets::WriteText(ready, "version");
        ready.Write(uint8_t(0));
        ready.Write(1.0);
        ASSERT_TRUE(alice->SendRpc(rpcs::ClientNetworkEventRpc, RakNet::NetworkID(0), &ready));
        EXPECT_TRUE(server->WaitForOutput("[freeroam] Alice's client is ready (version 1)", Patience))
            << server->Output();

        // The count lives in the database: Bob's second visit is counted.
        auto bob = Join("Bob", BobId);
        ASSERT_TRUE(SeesLine(*alice, "Bob joined the server (visit 1)")) << server->Output();
        bob->Disconnect();
        ASSERT_TRUE(SeesLine(*alice, "Bob left the server")) << server->Output();
        bob = Join("Bob", BobId);
        ASSERT_TRUE(SeesLine(*alice, "Bob joined the server (visit 2)")) << server->Output();

        // What the module made goes when it unloads.
        ASSERT_TRUE(Say(*bob, "/vehicle 5"));
        ASSERT_TRUE(SeesLine(*bob, "Here is your ")) << server->Output();
        ASSERT_TRUE(Say(*bob, "/race"));
        ASSERT_TRUE(SeesLine(*bob, "Race started")) << server->Output();
        server->WriteLine("lua freeroam print('made', table.count(Freeroam.vehicles), table.count(Freeroam.races))");
        ASSERT_TRUE(server->WaitForOutput("[freeroam] made\t1\t1", Patience)) << server->Output();
        server->WriteLine("unload freeroam");
        ASSERT_TRUE(server->WaitForOutput("Module freeroam unloaded successfully", Patience)) << server->Output();
        EXPECT_EQ(Count("[freeroam] removed the freeroam vehicles and races"), 1u);

        // No vehicle or checkpoint is left behind: another module finds none
        // once a tick has passed (a removed vehicle is listed until then).
        dir.WriteFile("scripts/probe/server/main.lua",
                      "local tick\n"
                      "tick = Events:Subscribe('PostTick', function()\n"
                      "  Events:Unsubscribe(tick)\n"
                      "  local n = 0\n"
                      "  for _ in Server:GetVehicles() do n = n + 1 end\n"
                      "  for _ in Server:GetCheckpoints() do n = n + 1 end\n"
                      "  print('left', n)\n"
                      "end)\n");
        server->WriteLine("load probe");
        EXPECT_TRUE(server->WaitForOutput("[probe] left\t0", Patience)) << server->Output();
        ExpectNoErrorLogged();
    }

    // Typed as the guide says, the line reaches the example's handler, whose
    // chat line reaches the players.
    TEST_F(ExampleMode, TheGuidesConsoleExampleWorksAsWritten)
    {
        const auto [code, line] = GuideConsoleExample();
        ASSERT_FALSE(code.empty());
        ASSERT_NE(line.find(' '), std::string::npos) << line;
        dir.WriteFile("scripts/guide/server/main.lua", code);
        Start();
        ASSERT_TRUE(server->WaitForOutput("Module guide loaded successfully", Patience)) << server->Output();
        auto alice = Join("Alice", AliceId);
        server->WriteLine(line);
        EXPECT_TRUE(SeesLine(*alice, line.substr(line.find(' ') + 1))) << server->Output();
        ExpectNoErrorLogged();
    }
}
