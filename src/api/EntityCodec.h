#pragma once

#include "scripting/NetworkValue.h"

namespace vesk::api
{
    // The value classes of ValueClassCodec and, by their pool ids, the
    // handles of vehicles, players, static objects and worlds. A handle whose
    // object is gone is refused with "Attempted to marshal null userdata -
    // check object existence!"; an id read from a message that no live object
    // has reads as nil.
    const lua::ScriptObjectCodec& EntityCodec();
}
