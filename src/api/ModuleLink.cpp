/*
 * Supplies the server's own ModuleLink, answering each question from the module that owns the Lua
 * state. The I/O service and descriptor budget let the module lookup's exception escape, while the
 * name and the error count turn a runtime_error into an empty name or no count.
 */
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
            // A null server or one without a network game raises its own error instead of
            // dereferencing null.
            if (!server || !server->GetNetGame())
                throw std::runtime_error("The server has no network game");
            return server->GetNetGame()->GetIoService();
        }

        // None for the configuration state, or a module being closed.
        Module* FindModule(lua_State* L)
        {
            try
            {
                return lua::GetModuleFromState(L);
            }
            catch (const std::runtime_error&)
            {
                return nullptr;
            }
        }

        std::string NameOf(lua_State* L)
        {
            const Module* module = FindModule(L);
            return module ? module->GetName() : "";
        }

        void CountErrorOf(lua_State* L)
        {
            if (Module* module = FindModule(L))
                module->CountError();
        }

        std::shared_ptr<lua::DescriptorBudget> DescriptorsOf(lua_State* L)
        {
            return lua::GetModuleFromState(L)->GetDescriptorBudgetPointer();
        }
    }

    ModuleLink& GetModuleLink()
    {
        // Built once, on the first call; the reference is not const, so a member reassigned
        // through it changes every later answer.
        static ModuleLink link{&IoServiceOf, &NameOf, &CountErrorOf, &DescriptorsOf};
        return link;
    }
}
