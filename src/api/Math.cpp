#include "api/Api.h"
#include "api/BuiltInChunk.h"

#include <lua.hpp>

namespace vesk::api
{
    void RunBuiltInChunk(lua_State* L, const char* source)
    {
        if (luaL_loadstring(L, source) != LUA_OK)
        {
            lua_pop(L, 1);
            return;
        }
        if (lua_pcall(L, 0, 0, 0) != LUA_OK)
            lua_pop(L, 1);
    }

    void RegisterMath(lua_State* L)
    {
        RegisterVectors(L);
        RegisterAngle(L);
        RegisterTransform2(L);
        RegisterTransform3(L);

        // The test against max comes first, so a min above max gives max.
        RunBuiltInChunk(L, "function math.clamp(v, min, max)\n"
                           "  if v >= max then return max end\n"
                           "  if v <= min then return min end\n"
                           "  return v\n"
                           "end");
        // Through the operands' own * and +, so vectors interpolate too.
        RunBuiltInChunk(L, "function math.lerp(v1, v2, factor)\n"
                           "  return (v1 * (1.0 - factor)) + (v2 * factor)\n"
                           "end");
    }
}
