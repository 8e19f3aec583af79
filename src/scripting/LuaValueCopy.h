#pragma once

struct lua_State;

namespace vesk::lua
{
    // Rebuilds the value at index of from as a new value on top of to (the
    // two may be the same state). Booleans, numbers and strings are copied,
    // tables deeply up to 9 levels, value classes by value; functions,
    // threads, light userdata and unknown objects become nil. Throws a
    // runtime error for tables nested too deep or holding more than a
    // million entries in all, and when to has no class for a value; both
    // stacks are then as they were.
    void CopyLuaValue(lua_State* from, int index, lua_State* to, int depth = 0);
}
