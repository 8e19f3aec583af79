#include "scripting/Protected.h"

#include "core/Logging.h"
#include "scripting/StackRoom.h"

#include <lua.hpp>

#include <stdexcept>

namespace vesk::lua
{
    namespace
    {
        struct ProtectedCall
        {
            void (*call)(lua_State*, void*);
            void* body;
        };

        int RunBody(lua_State* L)
        {
            auto* call = static_cast<ProtectedCall*>(lua_touserdata(L, -1));
            lua_pop(L, 1);
            const int arguments = lua_gettop(L);
            call->call(L, call->body);
            return lua_gettop(L) - arguments;
        }
    }

    void detail::RunProtected(lua_State* L, int arguments, int results, void (*call)(lua_State*, void*), void* body)
    {
        // The body may run the state's finalisers, which nest on their own.
        // Refused, the arguments go as those of a failed call do.
        try
        {
            CheckRoomForScriptCall();
        }
        catch (const std::runtime_error&)
        {
            lua_pop(L, arguments);
            throw;
        }
        ProtectedCall protectedCall{call, body};
        // Pushing a C function and a light userdata allocates nothing.
        lua_pushcfunction(L, &RunBody);
        lua_insert(L, -arguments - 1);
        lua_pushlightuserdata(L, &protectedCall);
        if (lua_pcall(L, arguments + 1, results, 0) != LUA_OK)
        {
            const std::string text = ErrorText(L, -1);
            lua_pop(L, 1);
            throw std::runtime_error(text);
        }
    }

    std::string ErrorText(lua_State* L, int index, const std::string& fallback)
    {
        const int type = lua_type(L, index);
        if (type != LUA_TSTRING && type != LUA_TNUMBER)
            return fallback;
        // lua_tolstring turns a number into a string in place; a copy keeps
        // the caller's value as it was.
        lua_pushvalue(L, index);
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        std::string result(text, length);
        lua_pop(L, 1);
        return result;
    }

    int PanicHandler(lua_State* L)
    {
        VLOG(fatal) << "Unprotected Lua error, the process ends: " << ErrorText(L, -1);
        FlushLogging();
        return 0;
    }
}
