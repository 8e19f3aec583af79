// What a module can reach: no native function that trusts its arguments
// (the binding layer's metamethods, the server's protected bodies and
// deliveries) may come into a script's hands, from any stack it can look
// at; and every native function it does reach gives an error or its
// documented result for wrong arguments. Run under AddressSanitizer by
// tools/sanitize.sh.
#include "world/ScriptFixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <luabind/detail/class_rep.hpp>

#include <cstdio>
#include <string>

namespace
{
    // probe() looks at every level of the running stack, and at the main
    // thread's from a coroutine, keeping each function it is handed in
    // captured and counting the native ones in natives. arm() keeps a
    // finaliser pending at every collector step, so that one runs inside
    // whatever allocates next, until settle().
    const char* const probeScript = R"lua(
main = coroutine.running()
captured, natives, probes = {}, 0, 0
local function look(info)
  if not info then return false end
  if info.func then
    captured[#captured + 1] = info.func
    if info.what == 'C' then natives = natives + 1 end
  end
  return true
end
function probe()
  probes = probes + 1
  for level = 0, 60 do
    if not look(debug.getinfo(level, 'fS')) then break end
  end
  coroutine.wrap(function()
    for level = 0, 60 do
      if not look(debug.getinfo(main, level, 'fS')) then break end
    end
  end)()
end
function arm()
  collectgarbage('setpause', 1)
  collectgarbage('setstepmul', 1000)
  -- A whole cycle now, so that the next one begins at once.
  collectgarbage()
  finalising = true
  local function one() setmetatable({}, {__gc = function() if finalising then probe() one() end end}) end
  for i = 1, 20 do one() end
end
function settle()
  finalising = false
  collectgarbage('setpause', 200)
  collectgarbage('setstepmul', 200)
  collectgarbage()
end
class 'Probed'
function Probed:__init() probe() end
function Probed:__finalize() probe() end
function Probed:__add(other) probe() return 1 end
function Probed:__eq(other) probe() return true end
function Probed:__tostring() probe() return 'probed' end
Probed.value = property(function(self) probe() return 1 end, function(self, v) probe() end)
Events:Subscribe('probe', function() probe() end)
Events:Subscribe('copy', function() end)
Console:Subscribe('probe', function() probe() end)
)lua";

    // Each kind of callback a script can be called back in, as a snippet
    // that makes the server (or the binding layer) call it.
    const struct
    {
        const char* kind;
        const char* snippet;
    } callbacks[] = {
        {"constructor", "local p = Probed()"},
        {"finaliser", "do local p = Probed() end collectgarbage() collectgarbage()"},
        {"property getter and setter", "local p = Probed() p.value = p.value"},
        {"operators", "local a, b = Probed(), Probed() local x = a + b local y = a == b local z = tostring(a)"},
        {"plain finaliser", "setmetatable({}, {__gc = probe}) collectgarbage()"},
        {"event handler", "Events:Fire('probe')"},
        {"finaliser during an event's copy",
         "local big = {} for i = 1, 3000 do big[i] = {i, tostring(i)} end arm() Events:Fire('copy', big) settle()"},
        {"finaliser during an SQL result",
         "arm() SQL:Query('WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "SELECT i, i * 2 AS j FROM n'):Execute() settle()"},
        {"SQL class replaced by a script",
         "local real = SQLQuery SQLQuery = function(...) probe() return real(...) end SQL:Query('SELECT 1') "
         "SQLQuery = real"},
        {"coroutine", "coroutine.wrap(function() probe() coroutine.yield() end)()"},
        {"library callbacks",
         "table.sort({3, 2, 1}, function(a, b) probe() return a < b end) "
         "xpcall(error, function(m) probe() return m end) "
         "tostring(setmetatable({}, {__tostring = function() probe() return '' end})) "
         "string.gsub('a', 'a', function() probe() end) load(function() probe() end)"},
    };

    class LuaReach : public ::testing::Test, protected vesk::test::LoadedModules
    {
    protected:
        void SetUp() override
        {
            Start({{"m/server/main.lua", probeScript}});
            ASSERT_EQ(Run("return probes"), "0");
        }

        std::string Run(const std::string& snippet) { return RunIn("m", snippet); }

        // Each callback of the list and those the server makes on its own;
        // what probe() saw of each in natives and probes.
        template <typename Check>
        void RunEveryCallback(Check check)
        {
            for (const auto& callback : callbacks)
            {
                Run("natives, probes = 0, 0");
                EXPECT_EQ(Run(callback.snippet), "") << callback.kind;
                check(callback.kind);
            }

            Run("natives, probes = 0, 0");
            Scripts().OfferConsoleCommand("probe", {"probe"});
            check("console handler");

            Run("natives, probes = 0, 0 Events:Subscribe('PostTick', function() probe() end)");
            ASSERT_TRUE(server->TickUntil([&] { return Run("return probes > 0") == "true"; }));
            check("server event");

            // A port the test found free, for a socket of the module.
            boost::asio::io_context io;
            boost::asio::ip::udp::socket peer(io, {boost::asio::ip::address_v4::loopback(), 0});
            const std::string port = std::to_string(peer.local_endpoint().port());
            peer.close();
            Run("natives, probes = 0, 0 got = false socket = UDPSocket.Create(" + port +
                ") socket:Receive(function() probe() got = true end) socket:Send('127.0.0.1', " + port + ", 'x')");
            ASSERT_TRUE(server->TickUntil([&] { return Run("return got") == "true"; })) << Run("return got");
            check("UDP delivery");
        }
    };

    TEST_F(LuaReach, DebugInfoHandsOutNoNativeFunction)
    {
        RunEveryCallback([&](const char* kind) { EXPECT_EQ(Run("return natives, probes > 0"), "0, true") << kind; });
        // Asked about by value, a function is the caller's own already.
        EXPECT_EQ(Run("return debug.getinfo(print, 'f').func == print, debug.getinfo(print, 'S').what"),
                  "true, C");
    }

    // The members and statics of a class of the binding layer, which
    // scripts reach by name through the class.
    int ClassTables(lua_State* L)
    {
        if (!luabind::detail::is_class_rep(L, 1))
            return 0;
        const auto* rep = static_cast<const luabind::detail::class_rep*>(lua_touserdata(L, 1));
        rep->get_table(L);
        rep->get_default_table(L);
        return 2;
    }

    // Walks what the module reaches from its globals, from the metatables of
    // every kind of value it makes, from the classes' members, from what the
    // stacks of every callback handed out and from what calls return, and
    // calls each native function found (and each class) with wrong
    // arguments. Everything must come back as a result or an error.
    const char* const walker = R"lua(
local classTables = classTables
_G.classTables = nil
local seen, natives, callables, queue = {}, {}, {}, {}
local function push(value, path) queue[#queue + 1] = {value, path} end
local function name(key) return type(key) == 'string' and key or '[' .. type(key) .. ']' end
local function reach(value, path)
  local kind = type(value)
  if kind ~= 'table' and kind ~= 'function' and kind ~= 'userdata' and kind ~= 'thread' then
    if not seen[kind] then seen[kind] = true push(getmetatable(value), kind .. '<meta>') end
    return
  end
  if seen[value] then return end
  seen[value] = path
  push(getmetatable(value), path .. '<meta>')
  if kind == 'function' then
    if debug.getinfo(value, 'S').what == 'C' then natives[#natives + 1] = {value, path} end
  elseif kind == 'table' then
    for k, v in next, value do push(k, path .. '<key>') push(v, path .. '.' .. name(k)) end
  elseif kind == 'userdata' then
    local members, statics = classTables(value)
    if members then
      callables[#callables + 1] = {value, path}
      push(members, path .. '<members>')
      push(statics, path .. '<statics>')
    end
  end
end
local function drain()
  while #queue > 0 do
    local item = table.remove(queue)
    if item[1] ~= nil then reach(item[1], item[2]) end
  end
end

local handle = io.open('walk.txt', 'w')
class 'Stranger'
function Stranger:__init() end
local wrong = table.pack(nil, true, 0, -1, 0.5, 2^53, 0/0, math.huge, '', 'x', {}, {1, x = 1},
  function() end, coroutine.create(function() end), handle, Vector3(1, 2, 3), Color(1, 2, 3), Vector3,
  Stranger(), SQL:Query('SELECT 1'), Timer())
local second = table.pack(nil, 'x', {}, handle, Vector3(4, 5, 6), Stranger())

push(_G, '_G') push(package.loaded, 'package.loaded') push(captured, 'captured')
for i = 1, wrong.n do push(wrong[i], 'wrong') end
drain()

local calls, done, callablesDone = 0, 0, 0
local function try(f, path, ...)
  calls = calls + 1
  local results = table.pack(pcall(f, ...))
  if results[1] then
    for i = 2, results.n do push(results[i], path .. '()') end
  end
end
local function callAll(f, path)
  io.stderr:write('calling ', path, '\n')
  try(f, path)
  for i = 1, wrong.n do
    try(f, path, wrong[i])
    for j = 1, second.n do try(f, path, wrong[i], second[j]) end
  end
end
-- What calls return is walked too, and its natives called in the next
-- round: iterators, closures, the objects of every class.
for round = 1, 3 do
  local nativeCount, callableCount = #natives, #callables
  for i = done + 1, nativeCount do callAll(natives[i][1], natives[i][2]) end
  for i = callablesDone + 1, callableCount do callAll(callables[i][1], callables[i][2]) end
  done, callablesDone = nativeCount, callableCount
  drain()
end
local found, missing = {}, {}
for _, native in ipairs(natives) do found[native[1]] = true end
for _, name in ipairs({'print', 'io.open', 'string.rep', 'class_info', 'class_info(Vector3).methods.__add', 'UDPSocket.Create',
    'Events.Subscribe', 'SQL.Query'}) do
  local value = load('return ' .. name)()
  if not value or not found[value] then missing[#missing + 1] = name end
end
return #natives, #callables, calls, #missing == 0 and 'all' or table.concat(missing, ',')
)lua";

    TEST_F(LuaReach, EveryReachableNativeGivesAResultOrAnError)
    {
#if defined(__SANITIZE_THREAD__)
        // A memory-safety walk, for AddressSanitizer and the plain build. Under
        // the thread checker its process grew past 24 GB and was killed: the
        // system's Lua library raises its errors with _longjmp, which the
        // checker does not intercept, so every error that passes through a
        // bound C++ function leaves frames in the checker's stack-trace store
        // (20,000 pcall(Vector3.Dot, 1) alone reach 8 GB). The checker's
        // growth, not the server's: no leak to look for there.
        GTEST_SKIP() << "memory-safety walk: run it under AddressSanitizer";
#endif
        // What the stacks of every callback handed out is walked too.
        RunEveryCallback([](const char*) {});
        lua_State* L = Scripts().Find("m")->GetState();
        lua_pushcfunction(L, &ClassTables);
        lua_setglobal(L, "classTables");
        const std::string result = Run(walker);
        int natives = 0, classes = 0, calls = 0;
        char reached[128] = "";
        ASSERT_EQ(std::sscanf(result.c_str(), "%d, %d, %d, %127s", &natives, &classes, &calls, reached), 4) << result;
        EXPECT_GT(natives, 300);
        EXPECT_GT(classes, 20);
        EXPECT_GT(calls, 40000);
        // What every script reaches first was reached.
        EXPECT_STREQ(reached, "all");
        // The module still runs.
        EXPECT_EQ(Run("natives, probes = 0, 0 Events:Fire('probe') return natives, probes"), "0, 1");
    }
}
