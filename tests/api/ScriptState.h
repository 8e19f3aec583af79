#pragma once

#include <gtest/gtest.h>

#include <lua.hpp>
#include <luabind/luabind.hpp>

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>

namespace vesk::test
{
    // A bare Lua state with the standard libraries, luabind and the given
    // registrations: enough to run snippets against the script classes.
    class ScriptState
    {
    public:
        using Registration = void (*)(lua_State*);

        explicit ScriptState(std::initializer_list<Registration> registrations)
        {
            luaL_openlibs(L);
            luabind::open(L);
            for (Registration registration : registrations)
                registration(L);
        }
        ~ScriptState() { lua_close(L); }

        ScriptState(const ScriptState&) = delete;
        ScriptState& operator=(const ScriptState&) = delete;

        // Runs a chunk and gives its first result through Lua's own tostring,
        // or "error: " and the error text.
        std::string Run(const std::string& code)
        {
            const int top = lua_gettop(L);
            std::string result;
            if (luaL_loadstring(L, code.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK)
                result = "error: " + std::string(lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no text)");
            else
            {
                lua_getglobal(L, "tostring");
                lua_insert(L, -2);
                if (lua_pcall(L, 1, 1, 0) != LUA_OK)
                    result = "error in tostring: ";
                result += lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no text)";
            }
            lua_settop(L, top);
            return result;
        }

        lua_State* L = luaL_newstate();
    };

    // A snippet and what it gives: either the text of its result or, for an
    // expected error, a text that the error must contain.
    struct Snippet
    {
        const char* code;
        const char* expected;
        bool isError = false;
    };

    inline std::ostream& operator<<(std::ostream& os, const Snippet& s) { return os << s.code; }

    inline Snippet Fails(const char* code, const char* errorPart) { return {code, errorPart, true}; }

    inline void ExpectSnippets(ScriptState& state, std::initializer_list<Snippet> snippets)
    {
        for (const Snippet& s : snippets)
        {
            const std::string result = state.Run(s.code);
            if (s.isError)
            {
                EXPECT_EQ(result.rfind("error: ", 0), 0u) << s.code << " gave " << result;
                EXPECT_NE(result.find(s.expected), std::string::npos) << s.code << " gave " << result;
            }
            else
                EXPECT_EQ(result, s.expected) << s.code;
        }
    }
}
