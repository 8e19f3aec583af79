#include "core/ConsoleCommands.h"

#include "core/ConfigManager.h"
#include "core/Console.h"
#include "core/Logging.h"
#include "core/Server.h"
#include "net/NetGame.h"
#include "shared/Colour.h"
#include "shared/Fnv1a32.h"
#include "world/Player.h"
#include "world/PlayerManager.h"

#include "RakNetTypes.h"

#include <boost/algorithm/string/trim.hpp>

#include <memory>

namespace vesk
{
    namespace
    {
        using Words = std::vector<std::string>;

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
            return found.front();
        }

        bool Kick(std::string, Words words, Server* server)
        {
            if (auto player = FindPlayer(words, server, "kick playername: Kicks the given player"))
            {
                player->Kick();
                VLOG(info) << "Kicked " << player->GetName() << ".";
            }
            return false;
        }

        bool Ban(std::string, Words words, Server* server)
        {
            if (auto player = FindPlayer(words, server, "ban playername: Kicks the given player"))
            {
                player->Ban();
                VLOG(info) << "Banned " << player->GetName() << ".";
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
            server->GetNetGame()->SetPassword(text);
            VLOG(info) << "Server's password has been updated.";
            return false;
        }

        bool ReloadBans(std::string, Words, Server* server)
        {
            server->GetNetGame()->LoadBans();
            return false;
        }

        bool Echo(std::string text, Words words, Server* server)
        {
            if (words.size() < 2)
            {
                VLOG(error) << "echo message: " << "Echoes the given message to the console.";
                return false;
            }
            boost::algorithm::trim(text);
            if (!text.empty() && text.front() == '"' && text.back() == '"')
                text = text.size() >= 2 ? text.substr(1, text.size() - 2) : std::string();
            VLOG(info) << text;
            return false;
        }
    }

    void RegisterConsoleCommands(Console& console)
    {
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
    }

    void RegisterEchoCommand(Console& console)
    {
        console.RegisterCommand(util::Fnv1a32("echo"), &Echo);
    }
}
