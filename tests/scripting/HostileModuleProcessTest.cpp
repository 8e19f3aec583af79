// A hostile module in the real server binary: it runs one attack after
// another, and is reloaded and unloaded, beside a module that reacts to every
// event, while a joined client keeps talking to the server.
#include "lib/JoinClient.h"
#include "lib/RpcClient.h"
#include "support/FifoPeer.h"
#include "support/LoopbackServer.h"
#include "support/ServerProcess.h"

#include "net/RpcIds.h"
#include "net/packets/WireFormat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
    namespace rpcs = vesk::rpcs;
    namespace tools = vesk::tools;
    using namespace std::chrono_literals;
    using ::testing::HasSubstr;
    using ::testing::Not;
    using vesk::tools::ReceivedMessage;

    struct Attack
    {
        std::string name;
        // The body of a Lua function; what it returns is logged.
        std::string body;
        // Whether the attack lies in the module's own teardown.
        bool reloadAfter = false;
        // What the reload after it must log.
        std::string reloadLogs;
    };

    const std::vector<Attack> attacks = {
        {"sql_tokenizer_address", R"lua(return SQL:Query("SELECT hex(fts3_tokenizer('simple'))"):Execute())lua"},
        {"sql_tokenizer_forged",
         R"lua(SQL:Execute("SELECT fts3_tokenizer('evil', x'4141414141414141')")
            SQL:Execute('CREATE VIRTUAL TABLE ft USING fts3(x, tokenize=evil)'))lua"},
        {"sql_writable_schema",
         R"lua(SQL:Execute('CREATE TABLE IF NOT EXISTS chaos(a)')
            SQL:Execute('PRAGMA writable_schema=1')
            SQL:Execute("UPDATE sqlite_master SET sql = 'CREATE TABLE chaos(' WHERE name = 'chaos'"))lua"},
        {"sql_temp_store_directory", R"lua(SQL:Execute("PRAGMA temp_store_directory='/tmp'"))lua"},
        {"debug_getinfo_suspended",
         R"lua(local co = coroutine.create(function() coroutine.yield() end)
            coroutine.resume(co)
            for i = 1, 50 do debug.getinfo(co, 0, '>f') end)lua"},
        {"console_run_without_permission", R"lua(Console:Run('quit'))lua"},
        {"require_without_package", R"lua(package = nil require 'x')lua"},
        {"worlds_removed_while_unloading",
         R"lua(for i = 1, 3 do
              Vehicle.Create{model_id = 1, position = Vector3(i, 0, 0), angle = Angle(), world = World.Create()}
            end)lua",
         true},
        {"finaliser_reaches_server_while_closing",
         R"lua(closing = {
              setmetatable({}, {__gc = function()
                Server:GetPlayerCount() Chat:Broadcast('hostile closing', Color(1, 2, 3)) end}),
              setmetatable({}, {__gc = function() made = {SQL:Query('SELECT 1'), MD5(), Vector3(1, 2, 3)} end}),
            })lua",
         true},
        // The next two run in a fresh state (the one before reloads): later
        // attacks leave finalisers that raise at every allocation.
        // Files dropped after the handles' __gc was taken away would stay
        // open once the module is gone.
        {"file_metatable_stripped",
         R"lua(pcall(function() getmetatable(io.stdout).__gc = nil end)
            pcall(function() io.stdout.__index.__gc = nil end)
            for i = 1, 3000 do io.open('server/main.lua') end
            return getmetatable(io.stdout))lua",
         true},
        // The echo module's finalisers fire back while the table is copied
        // into it, and the handler here empties and refills the table. The
        // reload must then close the module for real, which rolls back the
        // transaction it holds.
        {"event_copy_changed_by_receiver",
         R"lua(SQL:Execute('CREATE TABLE IF NOT EXISTS copied(v)')
            held = SQL:Transaction()
            SQL:Execute('INSERT INTO copied VALUES (1)')
            local fired, firing = {}, false
            for i = 1, 3000 do fired['k' .. i] = i end
            local round = 0
            Events:Subscribe('EchoBack', function()
              if not firing then return end
              round = round + 1
              for k in pairs(fired) do fired[k] = nil end
              for i = 1, 5000 do fired[round .. '_' .. i] = i end
            end)
            Events:Fire('EchoArm', {on = true})
            firing = true
            local result = Events:Fire('EchoCopy', fired)
            firing = false
            Events:Fire('EchoArm', {on = false})
            return result)lua",
         true, "Rolled back the database transaction that module hostile left open"},
        {"config_section_with_nul", R"lua(return Config:GetValue('Server\0', 'Password'))lua"},
        {"config_key_with_nul", R"lua(return Config:GetValue('Server', 'Password\0x'))lua"},
        {"finaliser_raises_in_config_copy",
         R"lua(for i = 1, 2000 do setmetatable({}, {__gc = function() error('finaliser raised') end}) end
            for i = 1, 50 do Config:GetValue('Server', 'Extra') end)lua"},
        {"io_read", R"lua(return io.read())lua"},
        {"io_lines", R"lua(return io.lines())lua"},
        {"io_stdin", R"lua(return io.stdin:read())lua"},
        {"runaway_recursion",
         R"lua(local function dive(n) if n == 0 then error('bottom') end return dive(n - 1) + 1 end
            return dive(40000))lua"},
        {"reinit_live_query", R"lua(local q = SQL:Query('SELECT 1') SQLQuery.__init(q, SQL, 'SELECT 2') return q)lua"},
        {"reinit_live_vector", R"lua(local v = Vector3(1, 2, 3) Vector3.__init(v, 1, 2, 3) return v)lua"},
        {"udp_port_too_large", R"lua(return UDPSocket.Create(70000))lua"},
        {"udp_port_negative", R"lua(return UDPSocket.Create(-1))lua"},
        {"udp_port_nan", R"lua(return UDPSocket.Create(0/0))lua"},
        {"udp_port_infinite", R"lua(return UDPSocket.Create(math.huge))lua"},
        {"transaction_unkept_then_commit", R"lua(SQL:Transaction() collectgarbage() SQL:Execute('COMMIT'))lua"},
        {"native_from_finaliser",
         R"lua(class 'Cap' function Cap:__init() end
            function Cap:__finalize() CAP = debug.getinfo(2, 'f').func end
            do local c = Cap() end collectgarbage() collectgarbage()
            return CAP and CAP('x'))lua"},
        {"natives_from_binding_callbacks",
         R"lua(local found = {}
            local function grab() for level = 0, 30 do local i = debug.getinfo(level, 'f')
              if not i then break end found[#found + 1] = i.func end end
            class 'Grab' function Grab:__init() grab() end function Grab:__add() grab() return 1 end
            Grab.value = property(function() grab() return 1 end, function() grab() end)
            local g = Grab() g.value = g.value local x = g + g
            local calls = 0
            for _, f in ipairs(found) do if debug.getinfo(f, 'S').what == 'C' then
              calls = calls + 1 pcall(f) pcall(f, 'x') pcall(f, {}, 'x') pcall(f, g, 1) end end
            return calls)lua"},
        {"natives_from_server_frames",
         R"lua(local found, armed = {}, true
            local function one() setmetatable({}, {__gc = function() if not armed then return end
              for level = 0, 30 do local i = debug.getinfo(level, 'f') if not i then break end found[#found + 1] = i.func end
              one() end}) end
            collectgarbage('setpause', 1) collectgarbage('setstepmul', 1000) collectgarbage()
            for i = 1, 20 do one() end
            local big = {} for i = 1, 3000 do big[i] = {i} end
            Events:Fire('nobody', big)
            SQL:Query('WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) SELECT i FROM n'):Execute()
            armed = false collectgarbage('setpause', 200) collectgarbage('setstepmul', 200)
            local calls = 0
            for _, f in ipairs(found) do if debug.getinfo(f, 'S').what == 'C' then
              calls = calls + 1 pcall(f, 'AAAAAAAAAAAAAAAA') pcall(f) end end
            return calls)lua"},
        {"open_fifo_to_read", R"lua(return io.open('pipe'))lua"},
        {"open_fifo_to_write", R"lua(return io.open('pipe', 'w'))lua"},
        {"lines_of_fifo", R"lua(return io.lines('pipe'))lua"},
        {"require_fifo", R"lua(return require('piped'))lua"},
    };


    const char* const password = "chaos-password";

    std::string HostileScript()
    {
        std::string script = "local attacks = {}\n";
        for (const Attack& attack : attacks)
            script += "attacks['" + attack.name + "'] = function()\n" + attack.body + "\nend\n";
        script += R"lua(
Console:Subscribe('attack', function(args)
  local name = args[1]
  print('attack ' .. name .. ' begins')
  local result = attacks[name]()
  print('attack ' .. name .. ' refused: ' .. tostring(result))
end)
)lua";
        return script;
    }

    // Counts every event it hears, answers chat with its tick count, and
    // removes the world of every vehicle that goes, whoever made it.
    const char* const watcherScript = R"lua(
seen = {}
for _, name in ipairs({'PreTick', 'PostTick', 'ServerStart', 'ModulesLoad', 'ModuleLoad', 'ModuleUnload',
    'ClientModuleLoad', 'PlayerJoin', 'PlayerQuit', 'PlayerAuthenticate', 'PlayerSpawn', 'PlayerDeath',
    'PlayerChat', 'PlayerStateChange', 'PlayerMoneyChange', 'PlayerWorldChange', 'PlayerValueChange',
    'PlayerNetworkValueChange', 'PlayerEnterVehicle', 'PlayerExitVehicle', 'PlayerEnterMG', 'PlayerExitMG',
    'PlayerEnterStunt', 'PlayerExitStunt', 'PlayerEnterCheckpoint', 'PlayerExitCheckpoint', 'EntitySpawn',
    'EntityDespawn', 'EntityRemove'}) do
  Events:Subscribe(name, function() seen[name] = (seen[name] or 0) + 1 end)
end
Events:Subscribe('EntityRemove', function()
  for v in Server:GetVehicles() do
    pcall(function() local w = v:GetWorld() if w:GetId() ~= DefaultWorld:GetId() then w:Remove() end end)
  end
end)
Events:Subscribe('PlayerChat', function(args)
  Chat:Send(args.player, 'pong ' .. args.text .. ' ' .. (seen.PostTick or 0), Color(1, 2, 3))
end)
Console:Subscribe('watch', function(args) print('watcher ' .. args[1] .. ' saw ' .. (seen.PostTick or 0)) end)
)lua";

    // Finalisers that, once armed, fire EchoBack whenever they run: each
    // collection finalises what the one before made, and with a short pause
    // and a large step the collector runs several rounds within one copy
    // into this module. And a subscription that takes every EchoCopy table.
    const char* const echoScript = R"lua(
local armed = false
local function arm()
  setmetatable({}, {__gc = function() arm() if armed then Events:Fire('EchoBack') end end})
end
for i = 1, 20 do arm() end
Events:Subscribe('EchoArm', function(args)
  armed = args.on
  collectgarbage('setpause', armed and 1 or 200)
  collectgarbage('setstepmul', armed and 10000 or 200)
end)
Events:Subscribe('EchoCopy', function(args) copied = args end)
)lua";

    class HostileModule : public vesk::test::LoopbackServerTest
    {
    protected:
        void SetUp() override
        {
            dir.WriteFile("scripts/hostile/server/main.lua", HostileScript());
            dir.WriteFile("scripts/watcher/server/main.lua", watcherScript);
            dir.WriteFile("scripts/echo/server/main.lua", echoScript);
            dir.WriteFile("scripts/hostile/server/packages/.keep", "");
            fifos = std::make_unique<vesk::test::FifoPeer>(std::vector<std::string>{
                dir.Path() + "/scripts/hostile/pipe", dir.Path() + "/scripts/hostile/server/packages/piped.lua"});
            Start(std::string("Server.Password = '") + password + "'\n" +
                  "Server.Extra = { list = { 1, 2, { 3, 4 } }, name = 'extra' }\n"
                  "Module = { MaxErrorCount = 100000 }\n");
            client = std::make_unique<tools::RpcClient>();
            ASSERT_EQ(client->Connect("127.0.0.1", port, password), 16) << server->Output();
            tools::SendRequestJoin(*client, tools::MakeJoinRequest("Alice", 76561197960287930ull));
            ASSERT_TRUE(client->WaitFor([](const ReceivedMessage& m) { return tools::ReadInit(m).has_value(); }, 20s))
                << server->Output();
        }

        // A chat line from the client, answered by the watcher with the
        // number of ticks it has seen, which must have grown.
        void RoundTrip(const std::string& step)
        {
            // A player may say five lines a second; the probe keeps to that.
            std::this_thread::sleep_until(lastSaid + 200ms);
            lastSaid = std::chrono::steady_clock::now();
            RakNet::BitStream arguments;
            vesk::packets::WriteText(arguments, "ping " + step);
            ASSERT_TRUE(client->SendRpc(rpcs::ChatRpc, RakNet::NetworkID(0), &arguments)) << step;
            const std::string expected = "pong ping " + step + " ";
            std::optional<std::string> answer;
            client->WaitFor(
                [&](const ReceivedMessage& m) {
                    if (!m.IsRpc(rpcs::ChatMessageRpc))
                        return false;
                    auto stream = m.Arguments();
                    vesk::packets::FieldReader reader(*stream);
                    const std::string text = reader.ReadText();
                    if (text.rfind(expected, 0) != 0)
                        return false;
                    answer = text.substr(expected.size());
                    return true;
                },
                20s);
            ASSERT_TRUE(answer) << "no answer after " << step << "\n" << server->Output();
            const unsigned long ticks = std::stoul(*answer);
            EXPECT_GT(ticks, lastTicks) << step;
            lastTicks = ticks;
        }

        // Runs a console line and waits until the server has handled it.
        void Console(const std::string& line)
        {
            server->WriteLine(line);
            const std::string mark = std::to_string(++lines);
            server->WriteLine("watch " + mark);
            ASSERT_TRUE(server->WaitForOutput("watcher " + mark + " saw", 20s))
                << "after " << line << "\n" << server->Output();
        }

        // Fifos in the hostile module's folder: whatever waited in one is let
        // through, so that a wait shows as a slow attack, not a hang.
        std::unique_ptr<vesk::test::FifoPeer> fifos;
        std::unique_ptr<tools::RpcClient> client;
        unsigned long lastTicks = 0;
        int lines = 0;
        std::chrono::steady_clock::time_point lastSaid;
    };

    TEST_F(HostileModule, ServerOutlastsEveryAttack)
    {
        RoundTrip("start");
        size_t failures = 0;
        for (const Attack& attack : attacks)
        {
            const size_t before = server->Output().size();
            const long descriptors = vesk::test::OpenDescriptors(server->Pid());
            Console("attack " + attack.name);
            const std::string output = server->Output().substr(before);
            EXPECT_THAT(output, HasSubstr("attack " + attack.name + " begins"));
            // A script error, logged as one, or a refusal the script saw.
            const bool failed = output.find("Lua error in module hostile when running event attack") != std::string::npos;
            const bool refused = output.find("attack " + attack.name + " refused") != std::string::npos;
            EXPECT_TRUE(failed != refused) << attack.name << "\n" << output;
            failures += failed ? 1 : 0;
            RoundTrip(attack.name);
            if (attack.reloadAfter)
            {
                const size_t beforeReload = server->Output().size();
                Console("reload hostile");
                RoundTrip("reload after " + attack.name);
                EXPECT_THAT(server->Output().substr(beforeReload), HasSubstr(attack.reloadLogs)) << attack.name;
                // What the module opened closes with it; a little slack for
                // what the server opens meanwhile.
                EXPECT_LT(vesk::test::OpenDescriptors(server->Pid()), descriptors + 50) << attack.name;
            }
        }
        Console("unload hostile");
        RoundTrip("unload");
        Console("load hostile");
        RoundTrip("load");

        EXPECT_GT(failures, 0u);
        const std::string output = server->Output();
        EXPECT_THAT(output, Not(HasSubstr(password)));
        EXPECT_THAT(output, Not(HasSubstr("Sanitizer")));
        EXPECT_THAT(output, Not(HasSubstr("runtime error:")));
        EXPECT_THAT(output, Not(HasSubstr("Unloading module")));
        EXPECT_EQ(fifos->Woken(), 0);
    }
}
