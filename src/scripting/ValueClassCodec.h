#pragma once

#include "scripting/NetworkValue.h"

// How the value classes of a module state (Vector2, Vector3, Angle, Color,
// SteamId) travel in script messages. Entity handles are not among them: a
// state without entity classes sends none and reads entity ids as nil.
namespace vesk::lua
{
    const ScriptObjectCodec& ValueClassCodec();
}
