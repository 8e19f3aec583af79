/*
 * Converts between Lua stack values and the player value store's variant of bool, double and
 * string, with an empty optional standing for nil in both directions.
 */
#include "world/PlayerScript.h"

#include <lua.hpp>

#include <stdexcept>

namespace vesk::entities
{
    std::optional<PlayerValue> PlayerValueFromLua(lua_State* L, int index)
    {
        switch (lua_type(L, index))
        {
        case LUA_TNIL:
            return std::nullopt;
        case LUA_TBOOLEAN:
            return PlayerValue(lua_toboolean(L, index) != 0);
        case LUA_TNUMBER:
            // Every Lua number is stored as a double, so an integer 3 comes back to scripts as the
            // number 3.0.
            return PlayerValue(static_cast<double>(lua_tonumber(L, index)));
        case LUA_TSTRING:
        {
            std::size_t size = 0;
            // The length from lua_tolstring keeps any embedded zero bytes in the stored string.
            const char* text = lua_tolstring(L, index, &size);
            return PlayerValue(std::string(text, size));
        }
        default:
            throw std::runtime_error("Unsupported type provided to SetValue");
        }
    }

    void PushPlayerValue(lua_State* L, const std::optional<PlayerValue>& value)
    {
        if (!value)
        {
            lua_pushnil(L);
            return;
        }
        if (const bool* flag = std::get_if<bool>(&*value))
            lua_pushboolean(L, *flag);
        else if (const double* number = std::get_if<double>(&*value))
            lua_pushnumber(L, *number);
        else
        {
            // Anything that is neither bool nor double is taken as a string, and std::get throws
            // std::bad_variant_access if the variant holds some other alternative.
            const std::string& text = std::get<std::string>(*value);
            lua_pushlstring(L, text.data(), text.size());
        }
    }
}
