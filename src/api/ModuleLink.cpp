#include "api/ModuleLink.h"

#include "core/Server.h"
#include "net/NetGame.h"
#include "scripting/Module.h"

#include <stdexcept>

namespace vesk::api
{
    namespace
    {
        boost::asio::io_context& IoServiceOf(lua_State* L)
        {
            Server* server = lua::GetModuleFromState(L)->GetServer();
            if (!server || !server->GetNetGame())
                throw std::runtime_error("The server has no network game");
            return server->GetNetGame()->GetIoService();
        }

        std::string NameOf(lua_State* L)
        {
            try
            {
                return lua::GetModuleFromState(L)->GetName();
            }
            catch (const std::runtime_error&)
            {
                return "";  // the configuration state, or a module being closed
            }
        }
    }

    ModuleLink& GetModuleLink()
    {
        static ModuleLink link{&IoServiceOf, &NameOf, [](lua_State*) {}};
        return link;
    }
}
