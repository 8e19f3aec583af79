#include "api/TypeName.h"
#include "scripting/EventManager.h"
#include "scripting/WeakHandle.h"

#include <luabind/luabind.hpp>

namespace vesk::lua::exported
{
    void RegisterNetworkManager(lua_State* L)
    {
        luabind::class_<NetworkManager, BaseEventManager, WeakHandle<NetworkManager>> network("NetworkManager");
        api::AddTypeName(network);
        luabind::module(L)[network];
    }
}
