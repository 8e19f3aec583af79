#pragma once

#include <string>

struct lua_State;

namespace vesk::lua
{
    // Runs body(L) inside a protected call with the given number of values
    // from the top of the stack as its arguments, and throws a runtime error
    // with the Lua error's text when it fails; on success what the body pushed
    // above its arguments (which it leaves in place) is left on the stack,
    // adjusted to results values. Every write the server makes into a module state
    // from outside a script call goes through here: a memory error or a
    // script finaliser raising during an unprotected allocation would make
    // Lua abort the process. It throws without running the body when the
    // thread has too little stack left for one more state's nesting
    // (StackRoom.h). A failed body may skip C++ destructors of its
    // own frames, so it keeps none alive across Lua calls.
    template <typename Body>
    void RunProtected(lua_State* L, int arguments, int results, Body&& body);

    // The text of an error value: only strings and numbers give their text,
    // anything else gives fallback. Leaves the stack as it was.
    std::string ErrorText(lua_State* L, int index, const std::string& fallback = "Error with unknown cause");

    // Logs the message of a panic before Lua ends the process.
    int PanicHandler(lua_State* L);

    namespace detail
    {
        void RunProtected(lua_State* L, int arguments, int results, void (*call)(lua_State*, void*), void* body);
    }

    template <typename Body>
    void RunProtected(lua_State* L, int arguments, int results, Body&& body)
    {
        detail::RunProtected(L, arguments, results,
                             [](lua_State* state, void* b) { (*static_cast<Body*>(b))(state); }, &body);
    }
}
