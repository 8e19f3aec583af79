#include "core/ConsoleCommands.h"

#include "core/Console.h"
#include "core/Logging.h"
#include "core/Server.h"
#include "scripting/Module.h"
#include "scripting/ScriptManager.h"
#include "shared/Fnv1a32.h"

#include <boost/algorithm/string/trim.hpp>

#include <sstream>

namespace vesk
{
    namespace
    {
        bool Stop(std::string, std::vector<std::string>, Server* server)
        {
            server->running = false;
            return false;
        }

        // Removes one pair of enclosing double quotes; a lone quote gives the
        // empty text.
        std::string Unquote(std::string text)
        {
            if (!text.empty() && text.front() == '"' && text.back() == '"')
                text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
            return text;
        }

        // A command on one module named by word 1.
        template <void (*Act)(ScriptManager&, const std::string&)>
        Console::Handler ModuleCommand(const char* usage)
        {
            return [usage](std::string, std::vector<std::string> words, Server* server) {
                if (words.size() < 2)
                    VLOG(error) << usage;
                else if (!words[1].empty())
                    Act(*server->GetScriptManager(), words[1]);
                return false;
            };
        }

        // A command on every module.
        template <void (ScriptManager::*Act)()>
        bool AllModulesCommand(std::string, std::vector<std::string>, Server* server)
        {
            ((*server->GetScriptManager()).*Act)();
            return false;
        }

        void LoadModule(ScriptManager& scripts, const std::string& name) { scripts.Load(name); }
        void UnloadModule(ScriptManager& scripts, const std::string& name) { scripts.Unload(name); }
        void ReloadModule(ScriptManager& scripts, const std::string& name) { scripts.Reload(name); }

        bool ListModules(std::string, std::vector<std::string>, Server* server)
        {
            const ModuleMap modules = server->GetScriptManager()->GetModules();
            if (modules.empty())
            {
                VLOG(info) << "There are currently no loaded modules.";
                return false;
            }
            VLOG(info) << "Loaded modules (" << modules.size() << "):";
            for (const auto& entry : modules)
                VLOG(info) << entry.first;
            return false;
        }

        // The module name is the first token, or what the first pair of double
        // quotes encloses; the code is the rest.
        bool RunLua(std::string text, std::vector<std::string> words, Server* server)
        {
            if (words.size() < 3)
            {
                VLOG(error) << "lua modulename luastring: " << "Runs the given string in the given module";
                return false;
            }
            std::string token;
            std::istringstream(text) >> token;
            std::string name;
            std::string code;
            const size_t open = text.find('"');
            if (token.empty() || token.front() != '"' || open == std::string::npos)
            {
                name = token;
                const size_t at = text.find(token);
                code = at == std::string::npos ? std::string() : text.substr(at + token.size());
            }
            else
            {
                const size_t close = text.find('"', open + 1);
                if (close == std::string::npos)
                {
                    name = text.substr(open + 1);
                    code = text;
                }
                else
                {
                    name = text.substr(open + 1, close - open - 1);
                    code = text.substr(close + 1);
                }
            }
            boost::algorithm::trim(code);
            code = Unquote(code);

            const auto module = server->GetScriptManager()->Find(name);
            if (!module)
            {
                VLOG(error) << "No module by the name \"" << name << "\" available.";
                return false;
            }
            VLOG(info) << "Running " << code << " in " << module->GetName() << ".";
            module->RunString(code);
            return false;
        }

        bool Echo(std::string text, std::vector<std::string> words, Server* server)
        {
            if (words.size() < 2)
            {
                VLOG(error) << "echo message: " << "Echoes the given message to the console.";
                return false;
            }
            boost::algorithm::trim(text);
            VLOG(info) << Unquote(text);
            return false;
        }
    }

    void RegisterConsoleCommands(Console& console)
    {
        for (const char* word : {"x", "exit", "quit"})
            console.RegisterCommand(util::Fnv1a32(word), &Stop);
        console.RegisterCommand(util::Fnv1a32("load"),
                                ModuleCommand<&LoadModule>("load modulename: Loads a given module"));
        console.RegisterCommand(util::Fnv1a32("loadall"), &AllModulesCommand<&ScriptManager::LoadAll>);
        console.RegisterCommand(util::Fnv1a32("unload"),
                                ModuleCommand<&UnloadModule>("unload modulename: Unloads a given module"));
        console.RegisterCommand(util::Fnv1a32("unloadall"), &AllModulesCommand<&ScriptManager::UnloadAll>);
        console.RegisterCommand(util::Fnv1a32("reload"),
                                ModuleCommand<&ReloadModule>("reload modulename: Reloads a given module"));
        console.RegisterCommand(util::Fnv1a32("reloadall"), &AllModulesCommand<&ScriptManager::ReloadAll>);
        console.RegisterCommand(util::Fnv1a32("listmodules"), &ListModules);
        console.RegisterCommand(util::Fnv1a32("lua"), &RunLua);
    }

    void RegisterEchoCommand(Console& console)
    {
        console.RegisterCommand(util::Fnv1a32("echo"), &Echo);
    }
}
