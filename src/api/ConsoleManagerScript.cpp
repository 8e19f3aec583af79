#include "core/Console.h"
#include "core/Server.h"
#include "scripting/EventManager.h"
#include "scripting/Module.h"
#include "scripting/ScriptManager.h"
#include "scripting/StackRoom.h"
#include "scripting/WeakHandle.h"
#include "shared/Colour.h"

#include <luabind/luabind.hpp>

namespace vesk::lua::exported
{
    namespace
    {
        // The colour is not used: the log has none.
        void Print(ConsoleManager& console, const std::string& text, const Colour& colour)
        {
            const auto module = console.GetModule();
            Server* server = module ? module->GetServer() : nullptr;
            if (server && server->GetConsole())
                server->GetConsole()->Print(text, colour);
        }

        void PrintBlack(ConsoleManager& console, const std::string& text)
        {
            Print(console, text, Colour(0, 0, 0, 255));
        }

        // The line may unload or reload the calling module; its state must
        // stay open until the script call that runs it has returned.
        void Run(ConsoleManager& console, const std::string& text)
        {
            CheckRoomForNestedCall();
            const auto module = console.GetModule();
            Server* server = module ? module->GetServer() : nullptr;
            if (!server || !server->GetConsole())
                return;
            if (server->GetScriptManager())
                server->GetScriptManager()->KeepUntilTick(module);
            server->GetConsole()->Execute(text);
        }
    }

    void RegisterConsoleManager(lua_State* L)
    {
        luabind::class_<ConsoleManager, BaseEventManager, WeakHandle<ConsoleManager>> console("ConsoleManager");
        console
            .def("Print", &Print)
            .def("Print", &PrintBlack);
        // Running console lines is the operator's to allow.
        if (GetModuleFromState(L)->IsUnrestricted())
            console.def("Run", &Run);
        luabind::module(L)[console];
    }
}
