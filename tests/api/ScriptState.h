#pragma once

#include "scripting/Binding.h"
#include "support/LuaHarness.h"

#include <luabind/luabind.hpp>
#include <lua.hpp>

#include <string>

namespace vesk::test
{
    // A bare Lua state with the standard libraries and the binding layer, for
    // one class of the script API alone, with a database or I/O service a test
    // controls. Run gives what RunLua gives.
    class ScriptState
    {
    public:
        ScriptState()
        {
            luaL_openlibs(m_state);
            luabind::open(m_state);
            lua::InstallBindingConventions(m_state);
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

        std::string Run(const std::string& snippet) { return RunLua(m_state, snippet); }

    private:
        lua_State* m_state = luaL_newstate();
    };
}
