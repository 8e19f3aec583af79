#pragma once

struct lua_State;

namespace vesk::lua
{
    // Keeps the globals the server set and the string methods, as they are
    // before any script runs: what the server's own code and finalisers
    // still find while the state closes. Raises Lua errors: runs protected.
    void KeepServerGlobals(lua_State* L);

    // Closes a module state so that the C++ side of every script object is
    // freed, also of objects that finalisers make while the state closes.
    void CloseState(lua_State* L);
}
