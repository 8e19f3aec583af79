// Subscriptions and the running of one module's handlers, through real Lua.
#include "support/LogCapture.h"
#include "support/LuaHarness.h"

#include "scripting/EventManager.h"
#include "scripting/Module.h"
#include "shared/Fnv1a32.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>

namespace
{
    using ::testing::HasSubstr;
    using vesk::test::ExpectLua;
    using vesk::test::LogCapture;
    using vesk::test::LuaHarness;
    using vesk::util::Fnv1a32;

    class Events : public ::testing::Test
    {
    protected:
        // Runs the module's handlers of name with a table {n = 1} as the
        // argument and the text "extra" as the extra value.
        bool Run(const std::string& name)
        {
            // The stack top is saved so the two values pushed below land at top + 1 and top + 2,
            // and so the stack can be restored afterwards.
            lua_State* L = harness.State();
            const int top = lua_gettop(L);
            lua_createtable(L, 0, 1);
            lua_pushinteger(L, 1);
            lua_setfield(L, -2, "n");
            lua_pushliteral(L, "extra");
            // Handlers are found by the Fnv1a32 hash of the name, with the two values given by
            // stack index; e.g. from an empty stack the table is at 1 and "extra" at 2.
            const bool result = harness.GetModule().GetEventManager()->RunHandlers(Fnv1a32(name), top + 1, top + 2);
            // Drops the two arguments and anything the run left, whatever the result.
            lua_settop(L, top);
            return result;
        }

        LuaHarness harness;
    };

    TEST_F(Events, HandlerResults)
    {
        struct Case
        {
            // handlers is Lua run after Add is defined; ran lists, in order, the handlers that
            // ran.
            const char* handlers;
            bool result;
            const char* ran;
        };
        const Case cases[] = {
            {"", true, ""},
            {"Add('a') Add('b', false) Add('c')", false, "abc"},
            {"Add('a', true) Add('b', nil) Add('c', 0)", true, "abc"},
            {"Add('a', 'no') Add('b', {})", true, "ab"},
            // A handler error stops the run; it does not make it false.
            {"Add('a') Add('b', 'raise') Add('c', false)", true, "ab"},
            {"Add('a', false) Add('b', 'raise') Add('c')", false, "ab"},
        };
        for (const auto& c : cases)
        {
            // Each case clears every subscription and ran; Add subscribes a handler that appends
            // its name and then returns its result or raises.
            ExpectLua(harness, {{std::string(R"(
                Events:UnsubscribeAll() ran = ''
                function Add(name, result)
                    Events:Subscribe('E', function(args, extra)
                        ran = ran .. name
                        if result == 'raise' then error('boom') end
                        return result
                    end)
                end )") + c.handlers, ""}});
            EXPECT_EQ(Run("E"), c.result) << c.handlers;
            EXPECT_EQ(harness.Run("return ran"), c.ran) << c.handlers;
        }
    }

    TEST_F(Events, HandlerArguments)
    {
        ExpectLua(harness, {
            {"Events:Subscribe('E', function(...) got = {...} end)", ""},
            {"Events:Subscribe('I', {'me'}, function(...) got = {...} end)", ""},
            // An instance that counts as false is left out.
            {"Events:Subscribe('F', false, function(...) got = {...} end)", ""},
        });
        // #got 2 means the handler got the table and then "extra".
        Run("E");
        EXPECT_EQ(harness.Run("return #got, got[1].n, got[2]"), "2, 1, extra");
        Run("I");
        // The instance table comes before the usual two.
        EXPECT_EQ(harness.Run("return #got, got[1][1], got[2].n, got[3]"), "3, me, 1, extra");
        Run("F");
        EXPECT_EQ(harness.Run("return #got, got[1].n"), "2, 1");
        // Names are case-sensitive.
        harness.Run("got = nil");
        // "e" hashes differently from "E", so no handler runs.
        Run("e");
        EXPECT_EQ(harness.Run("return got"), "nil");
    }

    TEST_F(Events, ErrorIsLoggedAndCounted)
    {
        LogCapture log;
        harness.Run("Events:Subscribe('Broken', function() local x = nil; return x.y end)");
        // Taken before the run so the new error time can be compared with it.
        const auto before = harness.GetModule().GetLastErrorTime();
        // The error stops the run but is not a false, so the run is still true.
        EXPECT_TRUE(Run("Broken"));
        EXPECT_EQ(harness.GetModule().GetErrorCount(), 1u);
        EXPECT_GE(harness.GetModule().GetLastErrorTime(), before);
        // The log gives the module, the event name, the Lua message and a call stack.
        EXPECT_THAT(log.Text(), HasSubstr("[error] Lua error in module m when running event Broken: \n"
                                          "[error]   snippet:1: attempt to index local 'x' (a nil value)\n"
                                          "[error]   Callstack:\n"));
        // Every failing run adds one to the count.
        Run("Broken");
        EXPECT_EQ(harness.GetModule().GetErrorCount(), 2u);
    }

    TEST_F(Events, SubscriptionsDuringDispatch)
    {
        ExpectLua(harness, {
            {"ran = '' "
             "Events:Subscribe('E', function() ran = ran .. 'a' Events:Unsubscribe(later) end) "
             "later = Events:Subscribe('E', function() ran = ran .. 'b' end)",
             ""},
        });
        Run("E");
        EXPECT_EQ(harness.Run("return ran"), "a");

        // UnsubscribeAll leaves the running dispatch whole.
        ExpectLua(harness, {
            {"Events:UnsubscribeAll() ran = '' "
             "Events:Subscribe('E', function() ran = ran .. 'a' Events:UnsubscribeAll() end) "
             "Events:Subscribe('E', function() ran = ran .. 'b' end)",
             ""},
        });
        // The first run still runs both handlers; the second finds none, so ran stays "ab".
        Run("E");
        Run("E");
        EXPECT_EQ(harness.Run("return ran"), "ab");

        // A handler subscribed during a dispatch runs from the next one on.
        ExpectLua(harness, {
            {"ran = '' Events:Subscribe('E', function() ran = ran .. 'a' "
             "Events:Subscribe('E', function() ran = ran .. 'n' end) end)",
             ""},
        });
        // The handler added during this run is not run by it.
        Run("E");
        EXPECT_EQ(harness.Run("return ran"), "a");
        // The second run runs a, which subscribes another n, and the n added by the first run: "a"
        // + "an".
        Run("E");
        EXPECT_EQ(harness.Run("return ran"), "aan");
    }

    TEST_F(Events, SubscribeAndUnsubscribeErrors)
    {
        // Unsubscribing needs the manager the subscription came from; after success the handle is
        // dead, and a second attempt or nil gives the "does not exist" error.
        ExpectLua(harness, {
            {"Events:Subscribe('E', 5)", "error: Handler must be a function"},
            {"Events:Subscribe('E', {}, 'f')", "error: Handler must be a function"},
            {"Events:Subscribe(1)", "error: No matching overload found, candidates:\n"
                                    "    Event BaseEventManager:Subscribe(string, object, object)\n"
                                    "    Event BaseEventManager:Subscribe(string, object)"},
            {"sub = Events:Subscribe('E', print) return sub:GetName(), sub.__type, Events.__type", "E, Event, EventManager"},
            {"return Network.__type, Console.__type", "NetworkManager, ConsoleManager"},
            {"Network:Unsubscribe(sub)", "error: Runtime Error: Cannot unsubscribe event: incorrect event type"},
            {"Events:Unsubscribe(sub)", ""},
            {"Events:Unsubscribe(sub)", "error: Runtime Error: Cannot unsubscribe event: does not exist (Already "
                                        "unsubscribed?)"},
            {"return sub:GetName()", "error: Runtime Error: Non-existent object used in statement. Was it removed?"},
            {"Events:Unsubscribe(nil)", "error: Runtime Error: Cannot unsubscribe event: does not exist (Already "
                                        "unsubscribed?)"},
            // The same function twice is two subscriptions.
            {"count = 0 local f = function() count = count + 1 end Events:Subscribe('Twice', f) "
             "Events:Subscribe('Twice', f)",
             ""},
            // Inside a coroutine, whose state goes once it is collected.
            {"coroutine.wrap(function() Events:Subscribe('Co', function() count = count + 10 end) end)() "
             "collectgarbage()",
             ""},
        });
        // Twice adds 1 from each of its two subscriptions and Co adds 10, though the coroutine
        // that subscribed it has been collected: 12 in all.
        Run("Twice");
        Run("Co");
        EXPECT_EQ(harness.Run("return count"), "12");
    }
}
