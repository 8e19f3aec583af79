#pragma once

struct lua_State;

namespace vesk::api
{
    // Runs a helper written in Lua. A helper that does not compile or fails
    // is left out silently: the state works without it.
    void RunBuiltInChunk(lua_State* L, const char* source);
}
