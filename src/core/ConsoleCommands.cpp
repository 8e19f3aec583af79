#include "core/ConsoleCommands.h"

#include "core/Console.h"
#include "core/Logging.h"
#include "core/Server.h"
#include "shared/Fnv1a32.h"

#include <boost/algorithm/string/trim.hpp>

namespace vesk
{
    namespace
    {
        bool Stop(std::string, std::vector<std::string>, Server* server)
        {
            server->running = false;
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
    }

    void RegisterEchoCommand(Console& console)
    {
        console.RegisterCommand(util::Fnv1a32("echo"), &Echo);
    }
}
