#pragma once

#include "world/Player.h"

#include <optional>

struct lua_State;

// What the Player script class converts between script values and the
// player's value store.
namespace vesk::entities
{
    // The script value at the index as a store value: nil is empty (the key
    // goes); a boolean, number or string is kept. Anything else, or no value
    // at all, throws "Unsupported type provided to SetValue".
    std::optional<PlayerValue> PlayerValueFromLua(lua_State* L, int index);

    // Pushes the stored value, or nil for an empty one.
    void PushPlayerValue(lua_State* L, const std::optional<PlayerValue>& value);
}
