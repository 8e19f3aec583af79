// The server's calls into a Lua state on a thread with less stack than one
// state's own nesting may take.
#include "scripting/Protected.h"
#include "scripting/StackRoom.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <stdexcept>
#include <string>

#include <pthread.h>

namespace
{
    // Runs body on a thread whose whole stack is smaller than the room.
    template <typename Body>
    void OnSmallStack(Body body)
    {
        static_assert(1024 * 1024 < vesk::lua::ScriptCallRoom);
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_attr_init(&attributes), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attributes, 1024 * 1024), 0);
        pthread_t thread;
        const int created = pthread_create(
            &thread, &attributes,
            [](void* b) -> void* {
                (*static_cast<Body*>(b))();
                return nullptr;
            },
            &body);
        pthread_attr_destroy(&attributes);
        ASSERT_EQ(created, 0);
        pthread_join(thread, nullptr);
    }

    // Refused, the call takes its arguments off the stack as a failed call
    // does: the caller's own pops then leave the state as it was.
    TEST(StackRoom, ProtectedCallOnTooSmallAStackRunsNothingAndTakesItsArguments)
    {
        lua_State* L = luaL_newstate();
        ASSERT_NE(L, nullptr);
        const int top = lua_gettop(L);
        bool ran = false;
        std::string error;
        OnSmallStack([&] {
            lua_pushinteger(L, 1);
            try
            {
                vesk::lua::RunProtected(L, 1, 0, [&](lua_State*) { ran = true; });
            }
            catch (const std::runtime_error& e)
            {
                error = e.what();
            }
        });
        EXPECT_FALSE(ran);
        EXPECT_EQ(error, vesk::lua::NestedTooDeepText);
        EXPECT_EQ(lua_gettop(L), top);

        // This thread's stack has the room.
        lua_pushinteger(L, 1);
        vesk::lua::RunProtected(L, 1, 0, [&](lua_State* state) { ran = lua_tointeger(state, 1) == 1; });
        EXPECT_TRUE(ran);
        EXPECT_EQ(lua_gettop(L), top);
        lua_close(L);
    }
}
