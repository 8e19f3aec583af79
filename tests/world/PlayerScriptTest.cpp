// Script values into and out of a player's value store.
#include "world/PlayerScript.h"

#include <gtest/gtest.h>

#include <lua.hpp>

namespace
{
    using vesk::entities::PlayerValue;
    using vesk::entities::PlayerValueFromLua;
    using vesk::entities::PushPlayerValue;

    // Owns a Lua state with the standard libraries open. The member initializer creates the state
    // before the constructor body runs, and the destructor closes it.
    struct LuaState
    {
        LuaState() { luaL_openlibs(L); }
        ~LuaState() { lua_close(L); }
        lua_State* L = luaL_newstate();
    };

    TEST(PlayerScriptValues, OnlyPlainValuesAreStored)
    {
        LuaState state;
        struct Case
        {
            const char* expression;
            std::optional<PlayerValue> stored;
        };
        // Each case gives the stored value expected for an expression, with nullopt meaning
        // nothing is stored. The last case keeps an embedded NUL, so the stored text has three
        // bytes.
        const Case cases[] = {
            {"nil", std::nullopt},
            {"true", PlayerValue(true)},
            {"2.5", PlayerValue(2.5)},
            // A numeric text stays a text.
            {"'10'", PlayerValue(std::string("10"))},
            {"'a\\0b'", PlayerValue(std::string("a\0b", 3))},
        };
        for (const Case& c : cases)
        {
            // The expression is run as a chunk that returns it, which leaves its value on top of
            // the stack.
            ASSERT_EQ(luaL_dostring(state.L, (std::string("return ") + c.expression).c_str()), LUA_OK);
            EXPECT_EQ(PlayerValueFromLua(state.L, -1), c.stored) << c.expression;
            // Pushing the stored value back and comparing it raw with the original shows that the
            // conversion loses nothing in either direction, nil included.
            PushPlayerValue(state.L, c.stored);
            EXPECT_TRUE(lua_rawequal(state.L, -1, -2)) << c.expression;
            // Clearing the stack keeps each case's indices at -1 and -2.
            lua_settop(state.L, 0);
        }
        // A table, a function, a userdata and a coroutine must all be refused.
        for (const char* refused : {"{}", "print", "io.stdout", "coroutine.create(print)"})
        {
            ASSERT_EQ(luaL_dostring(state.L, (std::string("return ") + refused).c_str()), LUA_OK);
            try
            {
                PlayerValueFromLua(state.L, -1);
                // This line is reached only if no exception was thrown.
                ADD_FAILURE() << refused;
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ(e.what(), "Unsupported type provided to SetValue");
            }
            lua_settop(state.L, 0);
        }
        // No value at all.
        EXPECT_THROW(PlayerValueFromLua(state.L, 1), std::runtime_error);
    }
}
