/*
 * Defines the built-in operator commands and registers each under the FNV-1a hash of its command
 * word. Every handler gets the raw text after the command word, the split words and the server. It
 * logs its usage line when an argument is missing and returns false. Player commands find their
 * target through FindPlayer. Module commands are built from templates that bind a ScriptManager
 * action, so one body serves load, unload and reload, and another serves the three all-module
 * variants.
 */
#include "core/ConsoleCommands.h"

#include "core/ConfigManager.h"
#include "core/Console.h"
#include "core/Logging.h"
#include "shared/Printable.h"
#include "core/Server.h"
#include "net/NetGame.h"
#include "shared/Colour.h"
#include "scripting/Module.h"
#include "scripting/ScriptManager.h"
#include "shared/Fnv1a32.h"
#include "world/Player.h"
#include "world/PlayerManager.h"

#include "RakNetTypes.h"

#include <boost/algorithm/string/trim.hpp>

#include <memory>
#include <sstream>

namespace vesk
{
    namespace
    {
        using Words = std::vector<std::string>;

        // Only clears the server's running flag; nothing else is shut down here.
        bool Stop(std::string, Words, Server* server)
        {
            server->running = false;
            return false;
        }

        // The best match for the first argument, or null after the error
        // reply. The empty word would match every name, so it counts as none.
        std::shared_ptr<entities::Player> FindPlayer(const Words& words, Server* server, const char* usage)
        {
            if (words.size() < 2 || words[1].empty())
            {
                VLOG(error) << usage;
                return nullptr;
            }
            const auto found = server->GetPlayerManager()->FindByName(words[1]);
            if (found.empty())
            {
                VLOG(error) << "No players found with \"" << words[1] << "\" in their name.";
                return nullptr;
            }
            // With several matches, the first one the player manager returned is used, and no
            // warning is given.
            return found.front();
        }

        bool Kick(std::string, Words words, Server* server)
        {
            if (auto player = FindPlayer(words, server, "kick playername: Kicks the given player"))
            {
                player->Kick();
                VLOG(info) << "Kicked " << util::Printable(player->GetName()) << ".";
            }
            return false;
        }

        bool Ban(std::string, Words words, Server* server)
        {
            if (auto player = FindPlayer(words, server, "ban playername: Kicks the given player"))
            {
                try
                {
                    // A throw from Ban is caught here and logged as a warning whose message says
                    // the ban stands but was not saved.
                    player->Ban();
                    VLOG(info) << "Banned " << util::Printable(player->GetName()) << ".";
                }
                catch (const std::exception& e)
                {
                    VLOG(warning) << "Banned " << util::Printable(player->GetName())
                                  << ". The ban is in force but not saved: " << e.what();
                }
            }
            return false;
        }

        bool Say(std::string text, Words words, Server* server)
        {
            if (words.size() < 2)
            {
                VLOG(error) << "say message: " << "Broadcasts the given message to all players in chat.";
                return false;
            }
            // The raw text is sent, so quotes and inner spacing reach players exactly as typed.
            const std::string message = "[Console] " + text;
            server->GetNetGame()->SendChat(message, Colour(255, 255, 255, 255), RakNet::UNASSIGNED_RAKNET_GUID, false);
            VLOG(info) << message;
            return false;
        }

        bool Announce(std::string, Words words, Server* server)
        {
            if (words.size() < 2)
            {
                VLOG(error) << "announce 0/1: " << "Toggle the server's ability to announce its"
                            << " presence to the world";
                return false;
            }
            // Only the exact word 1 enables announcing; 0, true or any other word disables it.
            const bool announce = words[1] == "1";
            server->GetNetGame()->SetAnnounce(announce);
            VLOG(info) << "Server announce has been " << (announce ? "enabled" : "disabled") << ".";
            return false;
        }

        bool Name(std::string text, Words words, Server* server)
        {
            if (words.size() < 2)
            {
                VLOG(error) << "name newname: " << "Changes the server's name to the given string";
                return false;
            }
            // The whole raw text becomes the name, quotes included: name "My Server" stores the
            // quotes too.
            server->GetConfigManager()->SetValue<std::string>("Server", "Name", text);
            VLOG(info) << "Server's name has been updated to: " << text;
            return false;
        }

        bool Description(std::string text, Words words, Server* server)
        {
            if (words.size() < 2)
            {
                VLOG(error) << "description newdescription: " << "Changes the server's description to the given string";
                return false;
            }
            server->GetConfigManager()->SetValue<std::string>("Server", "Description", text);
            VLOG(info) << "Server's description has been updated to: " << text;
            return false;
        }

        bool Password(std::string text, Words, Server* server)
        {
            // Unlike the other setters, this one has no argument check, so a bare password passes
            // the empty text. The new value is kept out of the log.
            server->GetNetGame()->SetPassword(text);
            VLOG(info) << "Server's password has been updated.";
            return false;
        }

        bool ReloadBans(std::string, Words, Server* server)
        {
            server->GetNetGame()->LoadBans();
            return false;
        }

        // Removes one pair of enclosing double quotes; a lone quote gives the
        // empty text.
        std::string Unquote(std::string text)
        {
            // Only the outermost pair goes: "a"b" gives a"b, and inner quotes are kept.
            if (!text.empty() && text.front() == '"' && text.back() == '"')
                text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
            return text;
        }

        // A command on one module named by word 1.
        template <void (*Act)(ScriptManager&, const std::string&)>
        Console::Handler ModuleCommand(const char* usage)
        {
            // The captured usage pointer must outlive the handler; every caller passes a string
            // literal.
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
            // Each instantiation is a plain function with the Handler signature, so its address
            // registers directly.
            return false;
        }

        // These adapters exist because the template argument must be a free function, so each one
        // wraps a single ScriptManager method.
        void LoadModule(ScriptManager& scripts, const std::string& name) { scripts.Load(name); }
        void UnloadModule(ScriptManager& scripts, const std::string& name) { scripts.Unload(name); }
        void ReloadModule(ScriptManager& scripts, const std::string& name) { scripts.Reload(name); }

        bool ListModules(std::string, std::vector<std::string>, Server* server)
        {
            // The module map is copied, and one line is logged per key.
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
            // This counts split words, so lua "my mod" with no code is one word short and gets the
            // usage line.
            if (words.size() < 3)
            {
                VLOG(error) << "lua modulename luastring: " << "Runs the given string in the given module";
                return false;
            }
            std::string token;
            // The first whitespace-separated token of the raw text decides whether the module name
            // is quoted.
            std::istringstream(text) >> token;
            std::string name;
            std::string code;
            const size_t open = text.find('"');
            if (token.empty() || token.front() != '"' || open == std::string::npos)
            {
                name = token;
                // The token's first occurrence is the token itself, since only whitespace can
                // precede it. Example: lua admin print(1) gives the name admin and, after
                // trimming, the code print(1).
                const size_t at = text.find(token);
                code = at == std::string::npos ? std::string() : text.substr(at + token.size());
            }
            else
            {
                // Example: lua "my mod" print(1) gives the name my mod and, after trimming, the
                // code print(1).
                const size_t close = text.find('"', open + 1);
                if (close == std::string::npos)
                {
                    // With no closing quote, the name runs to the end of the text and the code is
                    // the whole text.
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
            // Unquote runs after trimming, so code wholly enclosed in quotes loses one pair of
            // them.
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
            // The text is trimmed before it is unquoted: echo "  hi  " logs the word hi with its
            // two blanks on each side kept.
            boost::algorithm::trim(text);
            VLOG(info) << Unquote(text);
            return false;
        }
    }

    void RegisterConsoleCommands(Console& console)
    {
        // Three words stop the server, each with its own hash entry pointing at the same function.
        for (const char* word : {"x", "exit", "quit"})
            console.RegisterCommand(util::Fnv1a32(word), &Stop);
        console.RegisterCommand(util::Fnv1a32("reloadbans"), &ReloadBans);
        console.RegisterCommand(util::Fnv1a32("kick"), &Kick);
        console.RegisterCommand(util::Fnv1a32("ban"), &Ban);
        console.RegisterCommand(util::Fnv1a32("say"), &Say);
        console.RegisterCommand(util::Fnv1a32("announce"), &Announce);
        console.RegisterCommand(util::Fnv1a32("name"), &Name);
        console.RegisterCommand(util::Fnv1a32("description"), &Description);
        console.RegisterCommand(util::Fnv1a32("password"), &Password);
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
