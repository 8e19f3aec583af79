#pragma once

struct lua_State;

namespace vesk::lua
{
    // Keeps the globals the server set, as they are before any script runs:
    // the values the server's own code looks up by name while the state
    // closes. Raises Lua errors: runs protected.
    void KeepServerGlobals(lua_State* L);

    // Closes a module state so that the C++ side of every script object is
    // freed, also of objects that finalisers make while the state closes.
    void CloseState(lua_State* L);
}
