#pragma once

struct lua_State;

namespace vesk::api
{
    // Registers the class UDPSocket. Sockets run on the I/O service of the
    // calling state's module, so only module states can create them.
    void RegisterUdpSocket(lua_State* L);
}
