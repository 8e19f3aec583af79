#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vesk
{
    class Server;
    class Colour;

    // Turns an operator line into words and hands it to a built-in command or,
    // failing that, to the script modules as a console event.
    class Console
    {
    public:
        // Returns false when it has dealt with the command.
        using Handler = std::function<bool(std::string text, std::vector<std::string> words, Server* server)>;

        explicit Console(Server* server);

        void RegisterCommand(uint32_t id, Handler handler);
        void Execute(const std::string& line);
        void Dispatch(const std::string& text, const std::vector<std::string>& words);
        void Print(const std::string& text, const Colour& colour);

        // Splits a line into words: blanks separate, double quotes group; an
        // unclosed group at the end is dropped.
        static std::vector<std::string> SplitWords(const std::string& line);

    private:
        std::map<uint32_t, Handler> m_commands;
        Server* m_server;
    };
}
