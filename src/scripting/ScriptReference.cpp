/*
 * Keeps Lua values alive for C++ by storing them, under integer references from luaL_ref, in one
 * registry table found through the address of a static byte. Taking and releasing a slot run
 * protected through the state's main thread, and a move passes ownership of the slot so that only
 * one object releases it. Push reads the table without creating it and leaves nil where the slot
 * is gone.
 */
#include "scripting/ScriptReference.h"

#include "scripting/Protected.h"

#include <lua.hpp>
#include <luabind/object.hpp>

#include <exception>
#include <utility>

namespace vesk::lua
{
    namespace
    {
        // Its address is the registry key of the table of held values.
        const char heldValuesKey = 0;

        // Pushes the table of held values, made on first use.
        void PushHeldValues(lua_State* L)
        {
            lua_rawgetp(L, LUA_REGISTRYINDEX, &heldValuesKey);
            if (lua_istable(L, -1))
                return;
            lua_pop(L, 1);
            lua_newtable(L);
            // The copy stays at -1 for the caller once rawsetp pops the other.
            lua_pushvalue(L, -1);
            lua_rawsetp(L, LUA_REGISTRYINDEX, &heldValuesKey);
        }
    }

    ScriptReference::ScriptReference(const luabind::object& value)
    {
        if (!value.is_valid())
            return;
        lua_State* main = value.interpreter();
        RunProtected(main, 0, 0, [&](lua_State* L) {
            PushHeldValues(L);
            value.push(L);
            m_ref = luaL_ref(L, -2);
            lua_pop(L, 1);
        });
        // Set only once the slot is taken, so an invalid value leaves the reference empty and the
        // destructor skips the state.
        m_main = main;
    }

    ScriptReference::~ScriptReference()
    {
        if (!m_main)
            return;
        try
        {
            RunProtected(m_main, 0, 0, [this](lua_State* L) {
                PushHeldValues(L);
                luaL_unref(L, -1, m_ref);
                lua_pop(L, 1);
            });
        }
        catch (const std::exception&)
        {
            // Out of memory: the slot stays taken until the state closes.
        }
    }

    ScriptReference::ScriptReference(ScriptReference&& other) noexcept
        : m_main(std::exchange(other.m_main, nullptr)), m_ref(other.m_ref)
    {
    }

    ScriptReference& ScriptReference::operator=(ScriptReference&& other) noexcept
    {
        // Swapping hands this object's old slot to other, whose destructor releases it.
        std::swap(m_main, other.m_main);
        std::swap(m_ref, other.m_ref);
        return *this;
    }

    void ScriptReference::Push(lua_State* L) const
    {
        if (!m_main)
        {
            lua_pushnil(L);
            return;
        }
        // After LetGoOfHeldValues the fresh table lacks m_ref, so nil is pushed; lua_remove then
        // drops the table, leaving only the value.
        lua_rawgetp(L, LUA_REGISTRYINDEX, &heldValuesKey);
        if (lua_istable(L, -1))
            lua_rawgeti(L, -1, m_ref);
        else
            lua_pushnil(L);
        lua_remove(L, -2);
    }

    void LetGoOfHeldValues(lua_State* L)
    {
        lua_newtable(L);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &heldValuesKey);
    }
}
