#pragma once

#include <luabind/luabind.hpp>
#include <lua.hpp>

#include <string>

namespace vesk::test
{
    // What a chunk gave: its results joined by ", " as tostring shows them, or
    // the text of the error it raised.
    struct ChunkResult
    {
        bool ok;
        std::string text;
    };

    // A fresh Lua state with the standard libraries and the binding layer;
    // a test registers into it the part of the script API it tests.
    class ScriptState
    {
    public:
        ScriptState()
        {
            luaL_openlibs(m_state);
            luabind::open(m_state);
        }

        ~ScriptState() { Close(); }

        ScriptState(const ScriptState&) = delete;
        ScriptState& operator=(const ScriptState&) = delete;

        lua_State* get() const { return m_state; }

        // Closes the state as a module's unload does: every object collected.
        void Close()
        {
            if (m_state)
                lua_close(m_state);
            m_state = nullptr;
        }

        ChunkResult Run(const std::string& chunk)
        {
            const int top = lua_gettop(m_state);
            if (luaL_loadbuffer(m_state, chunk.data(), chunk.size(), "=test") != LUA_OK ||
                lua_pcall(m_state, 0, LUA_MULTRET, 0) != LUA_OK)
            {
                ChunkResult result{false, Text(-1)};
                lua_settop(m_state, top);
                return result;
            }
            std::string text;
            for (int i = top + 1; i <= lua_gettop(m_state); ++i)
                text += (i > top + 1 ? ", " : "") + Text(i);
            lua_settop(m_state, top);
            return {true, text};
        }

    private:
        std::string Text(int index)
        {
            lua_getglobal(m_state, "tostring");
            lua_pushvalue(m_state, index < 0 ? index - 1 : index);
            lua_call(m_state, 1, 1);
            size_t length = 0;
            const char* text = lua_tolstring(m_state, -1, &length);
            std::string result = text ? std::string(text, length) : "(no text)";
            lua_pop(m_state, 1);
            return result;
        }

        lua_State* m_state = luaL_newstate();
    };
}
