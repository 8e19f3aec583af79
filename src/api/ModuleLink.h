#pragma once

#include <functional>
#include <memory>
#include <string>

struct lua_State;

namespace boost::asio
{
    class io_context;
}

namespace vesk::lua
{
    class DescriptorBudget;
}

namespace vesk::api
{
    // What the script API asks of the module a Lua state belongs to. The
    // answers come from the module the state's link names; a test links a
    // state of its own to an I/O service it polls itself.
    struct ModuleLink
    {
        // The I/O service the server polls every tick; throws "Failed to get
        // Lua module from state!" for a state without a module.
        std::function<boost::asio::io_context&(lua_State*)> ioService;
        // The module's name; empty for a state without a module.
        std::function<std::string(lua_State*)> moduleName;
        // Counts one script error against the module, if there is one.
        std::function<void(lua_State*)> countError;
        // What the module's open files and sockets count against; throws
        // as ioService does.
        std::function<std::shared_ptr<lua::DescriptorBudget>(lua_State*)> descriptors;
    };

    ModuleLink& GetModuleLink();
}
