#include "api/ModuleLink.h"

#include <stdexcept>

namespace vesk::api
{
    ModuleLink& GetModuleLink()
    {
        static ModuleLink link{
            [](lua_State*) -> boost::asio::io_context& {
                throw std::runtime_error("Failed to get Lua module from state!");
            },
            [](lua_State*) { return std::string(); },
            [](lua_State*) {},
        };
        return link;
    }
}
