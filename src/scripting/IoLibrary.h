#pragma once

#include <cstdio>

struct lua_State;
struct luaL_Stream;

namespace vesk::lua
{
    // Replaces io.open and io.lines by versions that resolve every name
    // against the module folder and refuse names that lead out of it, and
    // adds io.files, io.directories and io.createdir. The standard io
    // library must be open in the state.
    void RegisterIoLibrary(lua_State* L);

    class DescriptorBudget;

    // Pushes a file handle of the io library's own kind, closed until
    // SetFile gives it a file. Made before the file is opened, it closes
    // the file whatever Lua error comes after.
    luaL_Stream* PushClosedFile(lua_State* L);
    void SetFile(luaL_Stream* handle, FILE* file);
    // As SetFile, for a file that holds a place of the budget: closing the
    // handle gives it back. The budget must outlive the state.
    void SetChargedFile(luaL_Stream* handle, FILE* file, DescriptorBudget* budget);
}
