#pragma once

struct lua_State;

namespace vesk::lua
{
    // Replaces io.open and io.lines by versions that resolve every name
    // against the module folder and refuse names that lead out of it, and
    // adds io.files, io.directories and io.createdir. The standard io
    // library must be open in the state.
    void RegisterIoLibrary(lua_State* L);
}
