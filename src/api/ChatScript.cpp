/*
 * Publishes Chat to Lua as the class "Chat", with Send and Broadcast. Scripts hold it through a
 * weak handle, not as an owned object.
 */
#include "api/Chat.h"
#include "scripting/WeakHandle.h"
#include "shared/Colour.h"
#include "world/Player.h"

#include <luabind/luabind.hpp>

namespace vesk::api
{
    void RegisterChat(lua_State* L)
    {
        // With a weak handle as holder, a script's Chat stays tied to the C++ object's lifetime.
        luabind::class_<Chat, lua::WeakHandle<Chat>> chat("Chat");
        chat
            .def("Send", &Chat::Send)
            .def("Broadcast", &Chat::Broadcast);
        luabind::module(L)[chat];
    }
}
