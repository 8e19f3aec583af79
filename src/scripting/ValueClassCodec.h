#pragma once

#include "scripting/NetworkValue.h"

// How the script objects of a module state travel in script messages: the
// value classes (Vector2, Vector3, Angle, Color, SteamId) as their values, and
// handles of players, vehicles, static objects and worlds as their pool ids,
// found again on arrival through the managers of the module's server.
// Checkpoints and subscriptions cannot be sent; neither can a handle whose
// object is gone. An id that names nothing, or that arrives in a state that
// belongs to no module of a server, reads as nil.
namespace vesk::lua
{
    const ScriptObjectCodec& ValueClassCodec();
}
