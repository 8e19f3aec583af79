#pragma once

struct lua_State;

namespace vesk
{
    class Module;
}

namespace vesk::lua
{
    // Opens the standard libraries of a module state and takes away what a
    // third-party script must not have: functions that reach the process or
    // files outside the module, compiled chunks (Lua does not verify them),
    // the debug functions that reach into the server's own values, and every
    // way to make require look elsewhere than the module's own templates.
    // The operator's Server.IKnowWhatImDoing leaves the libraries whole.
    // Raises Lua errors: runs inside a protected call.
    void OpenSandboxedLibraries(lua_State* L, const Module& module);
}
