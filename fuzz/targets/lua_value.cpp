// Feeds arbitrary script message values to the reader, builds them in a Lua
// state (objects as tables, so they nest and can be written again) and writes
// what was built back.
#include "scripting/NetworkValue.h"

#include "BitStream.h"

#include <lua.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static lua_State* L = [] {
        lua_State* state = luaL_newstate();
        luaL_openlibs(state);
        return state;
    }();
    static const vesk::lua::ScriptObjectCodec codec{
        [](lua_State*, int) { return std::optional<vesk::lua::NetworkObject>(vesk::Colour(1, 2, 3, 4)); },
        [](lua_State* state, const vesk::lua::NetworkObject& object) {
            lua_newtable(state);
            lua_pushinteger(state, static_cast<lua_Integer>(object.index()));
            lua_rawseti(state, -2, 1);
        }};

    RakNet::BitStream stream(const_cast<unsigned char*>(data), static_cast<unsigned int>(size), false);
    if (vesk::lua::ReadLuaValue(stream, L, &codec))
    {
        RakNet::BitStream written;
        try
        {
            vesk::lua::WriteLuaValue(L, -1, written, 0, &codec);
        }
        catch (const std::exception&)
        {
        }
    }
    lua_settop(L, 0);
    lua_gc(L, LUA_GCSTEP, 0);
    return 0;
}
