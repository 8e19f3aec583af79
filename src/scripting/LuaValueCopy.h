#pragma once

#include <memory>

struct lua_State;

namespace vesk::lua
{
    // A script value taken out of one state, ready to be built in others:
    // nothing in it refers to the state it came from, so whatever runs in a
    // state it is built in (a finaliser that fires an event back into the
    // first and changes the table) cannot disturb the copy.
    class CopiedValue
    {
    public:
        struct Node;

        CopiedValue();
        explicit CopiedValue(std::unique_ptr<Node> root);
        ~CopiedValue();
        CopiedValue(CopiedValue&&) noexcept;
        CopiedValue& operator=(CopiedValue&&) noexcept;

        const Node& Root() const { return *m_root; }

    private:
        std::unique_ptr<Node> m_root;
    };

    // Takes the value at index of from. Booleans, numbers and strings are
    // copied, tables deeply up to 9 levels, value classes by value, entities
    // and worlds as references to the same object; functions, threads, light
    // userdata and unknown objects become nil. The walk runs inside a
    // protected call of from and allocates nothing there, so no collection
    // and no script code runs in from meanwhile. Throws a runtime error for
    // tables nested too deep, holding more than a million entries in all or
    // costing more than 64 MiB (string bytes at every place they are
    // referred to, and 32 bytes an entry), checked before those bytes are
    // taken, and for a handle whose object is gone, and the conversion error
    // for a key that is neither a number nor a string; from's stack is then
    // as it was.
    CopiedValue TakeLuaValue(lua_State* from, int index);

    // Builds the value as a new value on top of to, inside a protected call
    // of to: a memory error or a finaliser of to that raises meanwhile comes
    // back as a runtime error. Throws, with nothing pushed, also when to has
    // no class for a value.
    void PushLuaValue(lua_State* to, const CopiedValue& value);

    // Both of the above; from and to may be one state.
    void CopyLuaValue(lua_State* from, int index, lua_State* to);
}
