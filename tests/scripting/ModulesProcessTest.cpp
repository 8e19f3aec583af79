// Modules in the real server binary, as a joining game client meets them.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/LoopbackServer.h"
#include "support/OutsideReader.h"

#include "net/RpcIds.h"
#include "net/packets/WireFormat.h"
#include "shared/Fnv1a32.h"

#include "BitStream.h"

#include <boost/filesystem/operations.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace
{
    namespace fs = boost::filesystem;
    namespace rpcs = vesk::rpcs;
    namespace tools = vesk::tools;
    using namespace std::chrono_literals;
    using ::testing::ElementsAre;
    using vesk::tools::ReceivedMessage;

    // What one files call announced: the module's name and, in order, the path of each file it
    // carries; the texts of the files are not kept.
    struct ModuleFiles
    {
        std::string module;
        std::vector<std::string> paths;
    };

    // [text module][u32 count], then per file [bit init][u32 length][path]
    // [u32 length][text].
    ModuleFiles ReadModuleFiles(const ReceivedMessage& message)
    {
        // Follows the layout above field by field: the module name goes through the field reader,
        // while the count, the init bit and both lengths are read straight from the stream, so the
        // reader and the stream must share one read position.
        auto stream = message.Arguments();
        vesk::packets::FieldReader reader(*stream);
        ModuleFiles files;
        files.module = reader.ReadText();
        uint32_t count = 0;
        stream->Read(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            bool init = false;
            uint32_t length = 0;
            stream->Read(init);
            stream->Read(length);
            // The path is sized to its length before its bytes are read into it, so a zero length
            // gives an empty path.
            std::string path(length, '\0');
            stream->Read(path.data(), length);
            // length is reused for the size of the file's text, which is skipped because the test
            // checks only the paths.
            stream->Read(length);
            stream->IgnoreBytes(length);
            files.paths.push_back(path);
        }
        return files;
    }

    class ModulesProcess : public vesk::test::LoopbackServerTest
    {
    };

    TEST_F(ModulesProcess, JoiningPlayerGetsClientScriptsAndReachesScripts)
    {
        dir.WriteFile("scripts/zeta/client/z.lua", "z = 1");
        dir.WriteFile("scripts/Alpha/client/a.lua", "a = 1");
        dir.WriteFile("scripts/Alpha/server/main.lua",
                      "Events:Subscribe('PlayerJoin', function(args) "
                      "local f = io.open('joined.txt', 'w') f:write(args.player.__type) f:close() end)");
        dir.WriteFile("scripts/beta/server/main.lua", "b = 1");
        dir.WriteFile("scripts/mid/client/real.lua", "m = 1");
        // A client file that is a link to the server's config file; the checks below list only
        // real.lua for mid, so the link is never sent to the client.
        fs::create_symlink(fs::path(dir.Path()) / "config.lua", fs::path(dir.Path()) / "scripts/mid/client/secret.lua");
        Start();

        auto client = Connect();
        tools::SendRequestJoin(*client, tools::MakeJoinRequest("Alice", 76561197960287930ull));
        std::vector<ModuleFiles> files;
        int ready = 0;
        // Collects every files call until the first modules-ready call arrives; a files call that
        // comes after it fails the test.
        ASSERT_TRUE(client->WaitFor(
            [&](const ReceivedMessage& m) {
                if (m.IsRpc(rpcs::ClientScriptFilesRpc))
                {
                    EXPECT_EQ(ready, 0) << "files after the modules-ready call";
                    files.push_back(ReadModuleFiles(m));
                }
                if (m.IsRpc(rpcs::ModulesReadyRpc))
                    ++ready;
                return ready > 0;
            },
            10s))
            << server->Output();
        // Three modules have client files; beta has only a server script and sends none. They come
        // in the order Alpha, mid, zeta.
        ASSERT_EQ(files.size(), 3u);
        EXPECT_EQ(files[0].module, "Alpha");
        EXPECT_THAT(files[0].paths, ElementsAre("client/a.lua"));
        EXPECT_EQ(files[1].module, "mid");
        EXPECT_THAT(files[1].paths, ElementsAre("client/real.lua"));
        EXPECT_EQ(files[2].module, "zeta");

        // The join handler writes the player's type. The file can appear before its text is
        // written, so the second poll waits for the text itself.
        ASSERT_TRUE(vesk::test::PollUntil([&] { return dir.Exists("scripts/Alpha/joined.txt"); })) << server->Output();
        EXPECT_TRUE(vesk::test::PollUntil([&] { return dir.ReadFile("scripts/Alpha/joined.txt") == "Player"; }));
        // Exactly one modules-ready call: a bad call sent now is answered
        // after everything the server sent before.
        client->SendRaw(std::vector<uint8_t>{0x4A, 0x00, 0x40, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0});
        // Stops at the message with the id compared here. Each modules-ready call seen on the way
        // adds to ready, so a second one would leave it at 2.
        ASSERT_TRUE(client->WaitFor(
            [&](const ReceivedMessage& m) {
                ready += m.IsRpc(rpcs::ModulesReadyRpc) ? 1 : 0;
                return m.id == 73;
            },
            10s));
        EXPECT_EQ(ready, 1);
    }
}

namespace
{
    TEST_F(ModulesProcess, ScriptMessageFromAClientReachesTheModulesNetworkSubscription)
    {
        dir.WriteFile("scripts/game/server/main.lua",
                      "Network:Subscribe('ping', function(value, player) "
                      "print('ping ' .. value.word .. ' ' .. tostring(value[1]) .. ' from ' .. player.__type) end)");
        Start();
        auto client = Join("Alice", 76561197960287930ull);

        // [text module][u32 message id][table {word = "hi", [1] = true}]
        RakNet::BitStream arguments;
        // The message is addressed by the module's name and then by the FNV-1a hash of the message
        // name, not by the name's text.
        vesk::packets::WriteText(arguments, "game");
        arguments.Write(vesk::util::Fnv1a32("ping"));
        // The value: a tag byte, then, after byte alignment, a count of two pairs, each key and
        // each value written as a tag byte and its payload: first "word" to "hi", then 1 to true.
        arguments.Write(uint8_t(8));
        arguments.AlignWriteToByteBoundary();
        arguments.Write(uint32_t(2));
        arguments.Write(uint8_t(2));
        vesk::packets::WriteText(arguments, "word");
        arguments.Write(uint8_t(2));
        vesk::packets::WriteText(arguments, "hi");
        arguments.Write(uint8_t(0));
        arguments.Write(int32_t(1));
        arguments.Write(uint8_t(1));
        arguments.Write(true);
        ASSERT_TRUE(client->SendRpc(rpcs::ClientNetworkEventRpc, RakNet::NetworkID(0), &arguments));
        // The module's name in brackets and both entries, the one with a string key and the one
        // with an integer key, must arrive.
        EXPECT_TRUE(server->WaitForOutput("[game] ping hi true from Player")) << server->Output();
    }

    // Standard input is the operator's console: a module that reads it gets
    // an error at once, and the operator's next line still reaches the
    // console (a module that read it took the operator's lines away).
    TEST_F(ModulesProcess, ModulesCannotReadTheConsole)
    {
        // pcall(io.read) returns false and the error, select(2, ...) keeps the message, and
        // io.stdin is printed after it to show that it is nil in the module.
        dir.WriteFile("scripts/reader/server/main.lua",
                      "Console:Subscribe('readnow', function() "
                      "print('read: ' .. tostring(select(2, pcall(io.read))), io.stdin) end)");
        Start();
        server->WriteLine("readnow");
        EXPECT_TRUE(server->WaitForOutput("read: standard input file is closed\tnil")) << server->Output();
        // The clean exit expected after this line shows that it reached the console and not the
        // module.
        server->WriteLine("x");
        EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
        // Stopped already: nothing left to tear down.
        server.reset();
    }
}

namespace
{
    // A module whose server folder cannot be read fails to load after its
    // shared scripts ran. It goes as a whole: not listed, and what those
    // scripts subscribed answers no more. Root reads any file, so as root
    // the server runs without the capabilities that let it.
    TEST(ModulesProcessLoadFailure, ModuleThatFailsToLoadIsUnloadedWhole)
    {
        vesk::test::TempDir dir;
        dir.WriteFile("scripts/alpha/server/main.lua",
                      "Console:Subscribe('alpha', function() print('alpha answers') end)");
        dir.WriteFile("scripts/beta/shared/main.lua",
                      "Console:Subscribe('beta', function() print('beta answers') end) "
                      "Events:Subscribe('PreTick', function() print('beta ticks') end)");
        // An empty main.lua in the folder that is made unreadable below, so loading fails only
        // after beta's shared script has run.
        dir.WriteFile("scripts/beta/server/main.lua", "");
        const fs::path unreadable = fs::path(dir.Path()) / "scripts/beta/server";
        // Restore gives the owner full rights again however the test leaves, the skip below
        // included, so the temporary folder can be removed.
        fs::permissions(unreadable, fs::no_perms);
        struct Restore
        {
            fs::path path;
            ~Restore() { fs::permissions(path, fs::owner_all); }
        } restore{unreadable};

        std::vector<std::string> wrapper;
        // As root, permissions alone stop no read; setpriv drops from the server's bounding set
        // the two capabilities that override file permission checks.
        if (geteuid() == 0)
        {
            if (!fs::exists("/usr/bin/setpriv"))
                GTEST_SKIP() << "running as root without setpriv, nothing is unreadable";
            wrapper = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
        }
        uint16_t port = 0;
        const auto server = vesk::test::StartOnFreePort(dir, port, "", wrapper);
        server->WriteLine("alpha");
        server->WriteLine("beta");
        server->WriteLine("listmodules");
        // Waiting for the echo's output gives the earlier lines time to be answered before the
        // output is checked.
        server->WriteLine("echo done");
        ASSERT_TRUE(server->WaitForOutput("| done")) << server->Output();

        const std::string output = server->Output();
        EXPECT_THAT(output, ::testing::HasSubstr("[error] | Failed to load module beta: "));
        EXPECT_THAT(output, ::testing::HasSubstr("Permission denied"));
        EXPECT_THAT(output, ::testing::HasSubstr("[error] | Unloaded module beta because it failed to load"));
        // Only alpha is listed; the checks below show that beta's console and tick subscriptions,
        // made by its shared script, are gone too.
        EXPECT_THAT(output, ::testing::HasSubstr("Loaded modules (1):\n"));
        EXPECT_THAT(output, ::testing::HasSubstr("alpha answers"));
        EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("beta answers")));
        EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("beta ticks")));
        server->WriteLine("exit");
        EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
    }
}

namespace
{
    // A module's bug between SQL:Transaction() and its Commit must not take
    // another module's acknowledged writes with it: not when the server
    // stops, which rolls back what a module left open, nor when it is
    // killed, which never commits it.
    TEST(ModulesProcessDatabase, AModulesFailedTransactionTakesNoOtherModulesWrites)
    {
        // The same check after a clean quit and after SIGKILL, each with a fresh folder and a
        // fresh server.
        for (const bool killed : {false, true})
        {
            SCOPED_TRACE(killed ? "killed" : "stopped");
            vesk::test::TempDir dir;
            // On its third tick, a opens a transaction, inserts a row and then indexes a nil
            // local, so the error leaves the transaction without its Commit.
            dir.WriteFile("scripts/a/server/main.lua",
                          "SQL:Execute('CREATE TABLE IF NOT EXISTS a_rows(v)')\n"
                          "local ticks = 0\n"
                          "Events:Subscribe('PostTick', function()\n"
                          "  ticks = ticks + 1\n"
                          "  if ticks == 3 then\n"
                          "    local t = SQL:Transaction()\n"
                          "    SQL:Execute('INSERT INTO a_rows VALUES(1)')\n"
                          "    local player = nil\n"
                          "    print(player.name)\n"
                          "    t:Commit()\n"
                          "  end\n"
                          "end)");
            // b writes a row every 30 ticks outside any transaction and prints each one only after
            // its Execute returned.
            dir.WriteFile("scripts/b/server/main.lua",
                          "SQL:Execute('CREATE TABLE IF NOT EXISTS b_rows(v)')\n"
                          "local ticks, written = 0, 0\n"
                          "Events:Subscribe('PostTick', function()\n"
                          "  ticks = ticks + 1\n"
                          "  if ticks % 30 == 0 then\n"
                          "    SQL:Execute('INSERT INTO b_rows VALUES(' .. ticks .. ')')\n"
                          "    written = written + 1\n"
                          "    print('acknowledged ' .. written)\n"
                          "  end\n"
                          "end)");
            uint16_t port = 0;
            auto server = vesk::test::StartOnFreePort(dir, port);
            // The fourth acknowledgement comes at tick 120, long after a's failure at tick 3, so
            // all of b's writes come after a's transaction was left open.
            ASSERT_TRUE(server->WaitForOutput("acknowledged 4")) << server->Output();
            if (killed)
            {
                server->Signal(SIGKILL);
                // The status the harness reports for a process ended by that signal.
                EXPECT_EQ(server->WaitForExit(), 128 + SIGKILL);
            }
            else
            {
                server->WriteLine("quit");
                EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
            }
            const std::string output = server->Output();
            EXPECT_THAT(output, ::testing::HasSubstr("attempt to index local 'player' (a nil value)"));
            int acknowledged = 0;
            // Keeps the number of the last acknowledgement in the output, which is how many rows b
            // was told were written.
            const std::regex line("acknowledged ([0-9]+)");
            for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
                acknowledged = std::stoi((*it)[1]);
            const std::string file = (fs::path(dir.Path()) / "server.db").string();
            const std::string written = vesk::test::ReadOutside(file, "SELECT count(*) FROM b_rows");
            // Prefixing "0" turns an empty answer into 0 instead of an exception from stoi: ""
            // gives "0", and "5" gives "05", which is 5. More rows than were acknowledged may be
            // present.
            EXPECT_GE(std::stoi("0" + written), acknowledged) << output;
            // a's row is never committed, whether the stop rolls it back or the kill ends the
            // process.
            EXPECT_EQ(vesk::test::ReadOutside(file, "SELECT count(*) FROM a_rows"), "0");
        }
    }

    // How many times the output holds "[module] text N" lines before offset
    // end, taking the last N.
    int LastCount(const std::string& output, const std::string& text, size_t end = std::string::npos)
    {
        // substr with npos keeps the whole output. The pattern needs the closing newline, so a
        // line still being written is not counted: "committed 1\ncommitted 2\n" gives 2, and no
        // match gives 0.
        const std::string before = output.substr(0, end);
        int last = 0;
        const std::regex line(text + " ([0-9]+)\n");
        for (std::sregex_iterator it(before.begin(), before.end(), line), stop; it != stop; ++it)
            last = std::stoi((*it)[1]);
        return last;
    }

    // A shop wraps each sale in a transaction and fires an event inside it; a
    // logger writes a row for each. The logger's rows are part of the sale.
    TEST(ModulesProcessDatabase, AnEventFiredInsideATransactionWritesIntoIt)
    {
        // Six sales, at ticks 10 to 60, each in its own transaction, with the event fired before
        // Commit.
        vesk::test::TempDir dir;
        dir.WriteFile("scripts/shop/server/main.lua",
                      "SQL:Execute('CREATE TABLE IF NOT EXISTS shop_sales(item)')\n"
                      "local ticks, sold = 0, 0\n"
                      "Events:Subscribe('PostTick', function()\n"
                      "  ticks = ticks + 1\n"
                      "  if ticks % 10 == 0 and sold < 6 then\n"
                      "    local t = SQL:Transaction()\n"
                      "    sold = sold + 1\n"
                      "    SQL:Execute('INSERT INTO shop_sales VALUES(' .. sold .. ')')\n"
                      "    Events:Fire('Shop.Bought', {item = sold})\n"
                      "    t:Commit()\n"
                      "    print('sold ' .. sold)\n"
                      "  end\n"
                      "end)");
        // The logger's insert runs inside the shop's event, and so inside the shop's open
        // transaction.
        dir.WriteFile("scripts/logger/server/main.lua",
                      "SQL:Execute('CREATE TABLE IF NOT EXISTS logger_rows(item)')\n"
                      "Events:Subscribe('Shop.Bought', function(args)\n"
                      "  SQL:Execute('INSERT INTO logger_rows VALUES(' .. args.item .. ')')\n"
                      "end)");
        uint16_t port = 0;
        auto server = vesk::test::StartOnFreePort(dir, port);
        ASSERT_TRUE(server->WaitForOutput("sold 6\n")) << server->Output();
        server->WriteLine("quit");
        EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
        EXPECT_THAT(server->Output(), ::testing::Not(::testing::HasSubstr("[error]")));
        const std::string file = (fs::path(dir.Path()) / "server.db").string();
        // Rows 1 to 6, in order, committed with the sales: none lost and none doubled.
        EXPECT_EQ(vesk::test::ReadOutside(file, "SELECT group_concat(item) FROM logger_rows"), "1,2,3,4,5,6");
        EXPECT_EQ(vesk::test::ReadOutside(file, "SELECT count(*) FROM shop_sales"), "6");
    }

    // A module batches its writes in a transaction committed every second
    // (COMMIT; BEGIN) and commits at unload; another module writes on its
    // own meanwhile. Every row the writer was told of is on disk after a
    // stop, and after a kill once the batch has committed since.
    TEST(ModulesProcessDatabase, ABatchCommittedEachSecondKeepsAnotherModulesRows)
    {
        for (const bool killed : {false, true})
        {
            SCOPED_TRACE(killed ? "killed" : "stopped");
            vesk::test::TempDir dir;
            // The BEGIN after the CREATE leaves a transaction open from load; each COMMIT; BEGIN
            // ends one batch and opens the next, and ModuleUnload commits the last one.
            dir.WriteFile("scripts/batch/server/main.lua",
                          "SQL:Execute('CREATE TABLE IF NOT EXISTS batch_rows(v); BEGIN')\n"
                          "local timer, commits, ticks = Timer(), 0, 0\n"
                          "Events:Subscribe('PostTick', function()\n"
                          "  ticks = ticks + 1\n"
                          "  if ticks % 10 == 0 then SQL:Execute('INSERT INTO batch_rows VALUES(' .. ticks .. ')') end\n"
                          "  if timer:GetSeconds() >= 1 then\n"
                          "    timer:Restart()\n"
                          "    SQL:Execute('COMMIT; BEGIN')\n"
                          "    commits = commits + 1\n"
                          "    print('committed ' .. commits)\n"
                          "  end\n"
                          "end)\n"
                          "Events:Subscribe('ModuleUnload', function() SQL:Execute('COMMIT') end)");
            // writer's rows are never inside a transaction of its own, so they live or die with
            // batch's open one unless the server keeps them apart.
            dir.WriteFile("scripts/writer/server/main.lua",
                          "SQL:Execute('CREATE TABLE IF NOT EXISTS writer_rows(v)')\n"
                          "local ticks, written = 0, 0\n"
                          "Events:Subscribe('PostTick', function()\n"
                          "  ticks = ticks + 1\n"
                          "  if ticks % 30 == 0 then\n"
                          "    written = written + 1\n"
                          "    SQL:Execute('INSERT INTO writer_rows VALUES(' .. written .. ')')\n"
                          "    print('acknowledged ' .. written)\n"
                          "  end\n"
                          "end)");
            uint16_t port = 0;
            auto server = vesk::test::StartOnFreePort(dir, port);
            ASSERT_TRUE(server->WaitForOutput("acknowledged 4\n")) << server->Output();
            int acknowledged = 0;
            if (killed)
            {
                // Waits for the commit after those already printed: if the last was "committed 2",
                // this waits for "committed 3\n", so everything acknowledged before it lies under
                // a commit.
                const std::string commit = "committed " + std::to_string(LastCount(server->Output(), "committed") + 1) + "\n";
                ASSERT_TRUE(server->WaitForOutput(commit)) << server->Output();
                server->Signal(SIGKILL);
                EXPECT_EQ(server->WaitForExit(), 128 + SIGKILL);
                const std::string output = server->Output();
                // Counts only the acknowledgements printed before that commit line, the rows the
                // commit must have kept.
                acknowledged = LastCount(output, "acknowledged", output.find(commit));
            }
            else
            {
                server->WriteLine("quit");
                EXPECT_EQ(server->WaitForExit(), 0) << server->Output();
                acknowledged = LastCount(server->Output(), "acknowledged");
                // A stop commits the batch through ModuleUnload, so no roll-back may be logged.
                EXPECT_THAT(server->Output(), ::testing::Not(::testing::HasSubstr("Rolled back")));
            }
            // The wait above saw "acknowledged 4", so fewer would mean the count was taken from
            // the wrong part of the output.
            EXPECT_GE(acknowledged, 4);
            const std::string file = (fs::path(dir.Path()) / "server.db").string();
            const std::string written = vesk::test::ReadOutside(file, "SELECT count(*) FROM writer_rows");
            EXPECT_GE(std::stoi("0" + written), acknowledged) << server->Output();
            EXPECT_THAT(server->Output(), ::testing::Not(::testing::HasSubstr("[error]")));
        }
    }
}
