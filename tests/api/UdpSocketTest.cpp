/*
 * Tests the Lua UDPSocket binding against real loopback sockets. The fixture swaps the
 * process-wide module link for lambdas that give every state this fixture's io_context, the module
 * name m, an error counter and a descriptor budget, then registers UDPSocket in a fresh script
 * state. Nothing completes on its own: handlers run only when a test drives io through PollUntil,
 * Tick or run_one_for, as server ticks would. A plain peer socket plays the other host, and counts
 * and log text show how failures are reported.
 */
#include "api/Api.h"
#include "api/ModuleLink.h"
#include "api/ScriptState.h"
#include "scripting/DescriptorBudget.h"
#include "support/LogCapture.h"
#include "support/ServerProcess.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

using boost::asio::ip::udp;
using testing::HasSubstr;
using vesk::test::ScriptState;
using namespace std::chrono_literals;

namespace
{
    // A module state with UDPSocket, linked to an I/O service the test polls
    // as the server's tick would, and a plain socket on loopback as the
    // other host.
    class UdpSocketTest : public testing::Test
    {
    protected:
        void SetUp() override
        {
            // The link is copied first, so TearDown, and the test that needs a state with no
            // module, can put it back.
            saved = vesk::api::GetModuleLink();
            auto& link = vesk::api::GetModuleLink();
            // Every lambda ignores the lua_State it is given, so any state, even a second one made
            // inside a test, is wired to this fixture.
            link.ioService = [this](lua_State*) -> boost::asio::io_context& { return io; };
            link.moduleName = [](lua_State*) { return std::string("m"); };
            link.countError = [this](lua_State*) { ++errors; };
            link.descriptors = [this](lua_State*) { return budget; };
            // Registration comes after the link is set.
            vesk::api::RegisterUdpSocket(state.get());
            peer.open(udp::v4());
            // Port 0 lets the system choose; the chosen port is what handlers see as the sender's
            // port.
            peer.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
            Set("PORT", port);
        }

        // The state is closed while the link still points at this fixture's members, and only then
        // is the link restored.
        void TearDown() override
        {
            state.Close();
            vesk::api::GetModuleLink() = saved;
        }

        void Set(const char* global, double value)
        {
            lua_pushnumber(state.get(), value);
            lua_setglobal(state.get(), global);
        }

        std::string Run(const std::string& chunk)
        {
            const std::string result = state.Run(chunk);
            // state.Run returns failures as text beginning with "error: ", so this helper flags
            // them; tests that expect an error call state.Run directly.
            EXPECT_THAT(result, testing::Not(testing::StartsWith("error: ")));
            return result;
        }

        void SendToScript(const std::string& bytes, uint16_t to = 0)
        {
            // A port of 0 means the script socket's PORT.
            peer.send_to(boost::asio::buffer(bytes), udp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                                   to ? to : port));
        }

        // Polls as ticks do until the chunk returns true.
        bool PollUntil(const std::string& condition)
        {
            // Each pass runs at most one ready handler, or waits up to 10 ms for one, then checks
            // again until five seconds have passed.
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (Run("return " + condition) != "true")
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                io.run_one_for(10ms);
            }
            return true;
        }

        // Runs every completion that is ready, as one tick does.
        void Tick()
        {
            // restart clears a stopped state left by an earlier run, since poll does nothing while
            // the context is stopped.
            io.restart();
            io.poll();
        }

        std::string ReceiveFromScript(udp::socket& from)
        {
            // The buffer is larger than any datagram the script sends, and results come back as
            // text|port so the sender's port can be checked.
            std::string data(2048, '\0');
            udp::endpoint sender;
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (std::chrono::steady_clock::now() < deadline)
            {
                Tick();
                boost::system::error_code ec;
                // Meant for sockets set non-blocking, so this returns an error at once when
                // nothing has arrived and the loop keeps ticking.
                const size_t n = from.receive_from(boost::asio::buffer(data), sender, 0, ec);
                if (!ec)
                    return data.substr(0, n) + "|" + std::to_string(sender.port());
                io.run_one_for(10ms);
            }
            return "(nothing)";
        }

        vesk::api::ModuleLink saved;
        // Shared with the module link's descriptors lambda.
        const std::shared_ptr<vesk::lua::DescriptorBudget> budget = std::make_shared<vesk::lua::DescriptorBudget>();
        boost::asio::io_context io;
        // The guard keeps io from running out of work, so run_one_for waits its full slice instead
        // of returning at once when nothing is pending.
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
        // Declared after io and the budget, so it is destroyed before them.
        ScriptState state;
        udp::socket peer{io};
        const uint16_t port = vesk::test::FreeUdpPort();
        int errors = 0;
    };

    // The text stops at the zero byte while bytes counts all seven, and ip and port name the peer;
    // several results are joined with ", ".
    TEST_F(UdpSocketTest, ADatagramReachesTheHandlerAsATable)
    {
        Run("s = UDPSocket.Create(PORT) s:Receive(function(t) got = t end)");
        SendToScript(std::string("abc\0def", 7));
        ASSERT_TRUE(PollUntil("got ~= nil"));
        EXPECT_EQ(Run("return got.text, got.bytes, got.ip, got.port"),
                  "abc, 7, 127.0.0.1, " + std::to_string(peer.local_endpoint().port()));

        // Exactly the buffer's size, with no zero byte: all of it is text.
        Run("got = nil s:Receive(function(t) got = t end)");
        SendToScript(std::string(1024, 'x'));
        ASSERT_TRUE(PollUntil("got ~= nil"));
        // A length of 1024 for both shows no byte was dropped and none was added.
        EXPECT_EQ(Run("return #got.text, got.bytes"), "1024, 1024");
        EXPECT_EQ(errors, 0);
    }

    // One Receive arms exactly one delivery; a datagram that arrives after it waits until Receive
    // is called again.
    TEST_F(UdpSocketTest, EachReceiveDeliversOneDatagram)
    {
        const uint16_t markerPort = vesk::test::FreeUdpPort();
        // A second socket gives a signal that the loop has handled later traffic.
        Set("MARKER", markerPort);
        Run("calls = 0 s = UDPSocket.Create(PORT) s:Receive(function(t) calls = calls + 1 last = t.text end)\n"
            "marker = UDPSocket.Create(MARKER) marker:Receive(function() marked = true end)");
        SendToScript("first");
        ASSERT_TRUE(PollUntil("calls == 1"));

        // Loopback queues a datagram before send returns: once the later
        // marker is delivered, the second datagram has long been waiting.
        SendToScript("second");
        SendToScript("marker", markerPort);
        ASSERT_TRUE(PollUntil("marked == true"));
        // Still one call: the second datagram arrived but had no receive to take it.
        EXPECT_EQ(Run("return calls, last"), "1, first");

        // Arming again delivers the datagram that was waiting.
        Run("s:Receive(function(t) calls = calls + 1 last = t.text end)");
        ASSERT_TRUE(PollUntil("calls == 2"));
        EXPECT_EQ(Run("return last"), "second");
    }

    TEST_F(UdpSocketTest, HandlersReceiveTheirInstanceAndCanAskForMore)
    {
        // The two-argument form passes owner as self. All three datagrams are sent before any
        // handler runs, and the handler arms the next receive only while it holds fewer than
        // three.
        Run("owner = {texts = {}}\n"
            "function owner:OnData(t) table.insert(self.texts, t.text) if #self.texts < 3 then s:Receive(self.OnData) end end\n"
            "s = UDPSocket.Create(PORT) s:Receive(owner, owner.OnData)");
        for (const char* text : {"a", "b", "c"})
            SendToScript(text);
        ASSERT_TRUE(PollUntil("#owner.texts == 3"));
        // The one-argument calls from the handler kept the instance.
        EXPECT_EQ(Run("return table.concat(owner.texts, ',')"), "a,b,c");
    }

    // The handler runs on the state's main thread, not on a coroutine that
    // asked for the datagram and is gone when it arrives.
    TEST_F(UdpSocketTest, AReceiveOutlivesTheCoroutineThatAskedForIt)
    {
        // The coroutine finishes after arming the receive, leaving nothing that refers to it.
        Run("s = UDPSocket.Create(PORT)\n"
            "coroutine.resume(coroutine.create(function()\n"
            "  s:Receive(function(t) got = t.text onMain = select(2, coroutine.running()) end)\n"
            "end))");
        Run("collectgarbage() collectgarbage()");  // a chunk of its own: no register still holds the coroutine
        SendToScript("x");
        ASSERT_TRUE(PollUntil("got ~= nil"));
        // The second value of coroutine.running() is true only on the main thread.
        EXPECT_EQ(Run("return got, onMain"), "x, true");
    }

    TEST_F(UdpSocketTest, ScriptMistakesRaise)
    {
        // This socket holds a port so that binding the script socket to it fails.
        udp::socket taken(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        Set("TAKEN", taken.local_endpoint().port());
        // Each expected error is the full text. Port checks report Logic Error with the given
        // value, including nan and both infinities, while bind and handler errors report Runtime
        // Error.
        const std::pair<std::string, std::string> cases[] = {
            {"UDPSocket.Create():Receive(function() end)", "error: Runtime Error: The socket is not bound to a port!"},
            {"UDPSocket.Create(PORT):Receive('x')", "error: Runtime Error: Handler must be a function"},
            {"UDPSocket.Create(PORT):Receive({}, 'x')", "error: Runtime Error: Handler must be a function"},
            {"made = UDPSocket.Create(TAKEN)", "error: Runtime Error: bind: Address already in use"},
            // The binding layer would wrap these to some other port.
            {"made = UDPSocket.Create(70000)", "error: Logic Error: UDP port out of range (0-65535): 70000"},
            {"made = UDPSocket.Create(-1)", "error: Logic Error: UDP port out of range (0-65535): -1"},
            {"made = UDPSocket.Create(0/0)", "error: Logic Error: UDP port out of range (0-65535): nan"},
            {"made = UDPSocket.Create(65536)", "error: Logic Error: UDP port out of range (0-65535): 65536"},
            {"local s = UDPSocket.Create() s:Bind(math.huge)",
             "error: Logic Error: UDP port out of range (0-65535): inf"},
            {"local s = UDPSocket.Create(PORT) s:Bind(-math.huge)",
             "error: Logic Error: UDP port out of range (0-65535): -inf"},
            {"UDPSocket.Create():Send('127.0.0.1', 65536 + PORT, 'text')",
             "error: Logic Error: UDP port out of range (0-65535): " + std::to_string(65536 + port)},
            {"UDPSocket.Create(PORT):Send('127.0.0.1', 'x', 'text')",
             "error: No matching overload found, candidates:\n    void UDPSocket:Send(string, number, string)"},
        };
        for (const auto& [chunk, error] : cases)
        {
            SCOPED_TRACE(chunk);
            EXPECT_EQ(state.Run(chunk), error);
            state.Run("collectgarbage()");  // frees the port for the next case
        }
        // No failing Create assigned a socket to made.
        EXPECT_EQ(Run("return made"), "nil");

        // Bound later, the socket receives.
        EXPECT_EQ(Run("s = UDPSocket.Create() s:Bind(PORT) s:Receive(function() end) return s.__type"), "UDPSocket");
    }

    TEST_F(UdpSocketTest, OnlyModuleStatesCreateSockets)
    {
        // With the real link back in place, the still-registered Create cannot find a module for
        // the state.
        vesk::api::GetModuleLink() = saved;
        EXPECT_EQ(state.Run("UDPSocket.Create()"), "error: Runtime Error: Failed to get Lua module from state!");
    }

    TEST_F(UdpSocketTest, FailingHandlersAreLoggedAndCounted)
    {
        vesk::test::LogCapture log;
        Run("s = UDPSocket.Create(PORT) s:Receive(function(t) ran = true error('boom') end)");
        SendToScript("x");
        ASSERT_TRUE(PollUntil("ran == true"));
        Tick();
        // After a further poll the count is still one, so a failed handler is counted once.
        EXPECT_EQ(errors, 1);
        const std::string lead = "Lua error in module m when running UDP receive bound to port " +
                                 std::to_string(port) + ": ";
        // The lead ends the line, and the Lua error text follows on later lines.
        EXPECT_THAT(log.Text(), HasSubstr(lead + "\n"));
        EXPECT_THAT(log.Text(), HasSubstr("snippet:1: boom\n"));

        // After Close the receive fails at once: counted, the handler not run.
        Run("ran = false s:Close() s:Receive(function() ran = true end)");
        // A receive on a closed socket runs no Lua code, so the loop waits on the error count
        // instead of a script variable.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (errors < 2 && std::chrono::steady_clock::now() < deadline)
            io.run_one_for(10ms);
        EXPECT_EQ(errors, 2);
        EXPECT_EQ(Run("return ran"), "false");
        EXPECT_THAT(log.Text(), HasSubstr("Bad file descriptor"));
    }

    TEST_F(UdpSocketTest, SendsResolveAndCarryTheirOwnText)
    {
        udp::socket other(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // Non-blocking, so ReceiveFromScript can poll them without hanging.
        peer.non_blocking(true);
        other.non_blocking(true);
        Set("PEER", peer.local_endpoint().port());
        Set("OTHER", other.local_endpoint().port());
        Run("s = UDPSocket.Create(PORT)\n"
            "s:Send('127.0.0.1', PEER, 'to peer') s:Send('localhost', OTHER, 'to other')");
        // The sender port is PORT in both cases, so each Send goes out from the script's bound
        // socket, whether the address is an IP or a name that must be resolved.
        EXPECT_EQ(ReceiveFromScript(peer), "to peer|" + std::to_string(port));
        EXPECT_EQ(ReceiveFromScript(other), "to other|" + std::to_string(port));
    }

    // The line begins with the failure's own text, which tools that read
    // the log look for; the module comes last.
    TEST_F(UdpSocketTest, SendFailuresAreLoggedNotRaised)
    {
        struct Case
        {
            std::string chunk;
            std::string begins;
            std::string ends;
        };
        // A label of 300 characters cannot be resolved, so the first case fails in resolution and
        // the second in sending.
        const Case cases[] = {
            {"keep = UDPSocket.Create(PORT) keep:Send('" + std::string(300, 'x') + ".invalid', 9, 'x')",
             "[error] Failed to resolve UDP address: ", " (module m)"},
            // Never opened, so there is nothing to send from.
            {"keep = UDPSocket.Create() keep:Send('127.0.0.1', PEER, 'x')",
             "[error] Failed to send UDP packet: Bad file descriptor", " (module m)"},
        };
        Set("PEER", peer.local_endpoint().port());
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.chunk);
            vesk::test::LogCapture log;
            Run(c.chunk);
            // The first line logged after the call, whole.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // Waits until one whole line has been logged, allowing up to ten seconds because
            // resolution may be slow.
            while (log.Text().find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline)
                io.run_one_for(10ms);
            const std::string text = log.Text();
            const std::string line = text.substr(0, text.find('\n'));
            EXPECT_EQ(line.substr(0, c.begins.size()), c.begins) << text;
            EXPECT_GE(line.size(), c.begins.size() + c.ends.size()) << text;
            // min keeps substr in range when the line is shorter than the expected ending.
            EXPECT_EQ(line.substr(line.size() - std::min(line.size(), c.ends.size())), c.ends) << text;
        }
        // Send failures are only logged; none of them adds to the error count.
        EXPECT_EQ(errors, 0);
    }

    // A receive can complete before its socket goes: the datagram is already
    // waiting, so it is read as the receive starts. Running that completion
    // afterwards must do nothing.
    TEST_F(UdpSocketTest, CompletionsOfAGoneSocketDoNothing)
    {
        const char* ways[] = {"collected", "state closed"};
        // Each pass uses its own state on the same PORT, which the previous pass's socket has
        // given up by then.
        for (const std::string way : ways)
        {
            SCOPED_TRACE(way);
            ScriptState module;
            vesk::api::RegisterUdpSocket(module.get());
            lua_pushnumber(module.get(), port);
            lua_setglobal(module.get(), "PORT");
            ASSERT_EQ(module.Run("s = UDPSocket.Create(PORT)"), "");
            // Sending before Receive means the datagram is already waiting, so the receive
            // completes as soon as it starts.
            SendToScript("late");
            ASSERT_EQ(module.Run("s:Receive(function() called = true end)"), "");
            if (way == "collected")
                ASSERT_EQ(module.Run("s = nil collectgarbage() collectgarbage()"), "");
            else
                module.Close();
            // This runs the completion that was left pending; the test requires only that it does
            // nothing harmful.
            Tick();
            // Only the collected pass still has a state to ask; the closed one cannot run chunks.
            if (way == "collected")
                EXPECT_EQ(module.Run("return called"), "nil");
        }
        // A gone socket's completion is not counted as a failed handler.
        EXPECT_EQ(errors, 0);
    }

    // Both datagrams are read in one poll; whichever handler runs first drops
    // the other socket, whose completion is then already on its way.
    TEST_F(UdpSocketTest, AHandlerMayDropAnotherSocketWithACompletionPending)
    {
        const uint16_t second = vesk::test::FreeUdpPort();
        Set("SECOND", second);
        Run("calls = 0\n"
            "a = UDPSocket.Create(PORT) b = UDPSocket.Create(SECOND)\n"
            "a:Receive(function() calls = calls + 1 b = nil collectgarbage() collectgarbage() end)\n"
            "b:Receive(function() calls = calls + 1 a = nil collectgarbage() collectgarbage() end)");
        SendToScript("1");
        // Both datagrams go out before any tick, so both receives are ready in the same poll.
        SendToScript("2", second);
        ASSERT_TRUE(PollUntil("calls > 0"));
        Tick();
        // The handler that ran first collected the other socket, so the other socket's completion
        // ran its handler zero times.
        EXPECT_EQ(Run("return calls"), "1");
    }
}
