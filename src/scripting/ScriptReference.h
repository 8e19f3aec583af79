#pragma once

struct lua_State;

namespace luabind::adl
{
    class object;
}

namespace luabind
{
    using adl::object;
}

namespace vesk::lua
{
    // A Lua value that C++ keeps alive in a module state. The values live in
    // one table of the registry rather than in the registry itself, so that a
    // closing state can let go of all of them at once (see StateClose).
    // Taking and releasing run protected.
    class ScriptReference
    {
    public:
        ScriptReference() = default;
        // Takes the value (held through the state's main thread).
        explicit ScriptReference(const luabind::object& value);
        ~ScriptReference();

        ScriptReference(const ScriptReference&) = delete;
        ScriptReference& operator=(const ScriptReference&) = delete;
        ScriptReference(ScriptReference&& other) noexcept;
        ScriptReference& operator=(ScriptReference&& other) noexcept;

        bool Empty() const { return m_main == nullptr; }
        // The state's main thread; null when empty.
        lua_State* State() const { return m_main; }
        // Pushes the value (nil when empty or let go of) onto L, a thread of
        // the same state.
        void Push(lua_State* L) const;

    private:
        lua_State* m_main = nullptr;
        int m_ref = 0;
    };

    // Replaces the table of held values with an empty one: what only C++
    // kept alive becomes collectable. Call protected.
    void LetGoOfHeldValues(lua_State* L);
}
