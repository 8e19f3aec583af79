/*
 * Turns an operator line into words plus the raw text after the command word. It then runs the
 * handler registered under the FNV-1a hash of the first word or, when none matches, offers both to
 * the server's script manager. Handlers live in a map filled through RegisterCommand before lines
 * arrive. Execute is the entry point and calls SplitWords, then Dispatch.
 */
#include "core/Console.h"

#include "core/Logging.h"
#include "core/Server.h"
#include "scripting/ScriptManager.h"
#include "shared/Fnv1a32.h"
#include "shared/Printable.h"

#include <boost/algorithm/string/trim.hpp>

namespace vesk
{
    Console::Console(Server* server)
        : m_server(server)
    {
    }

    void Console::RegisterCommand(uint32_t id, Handler handler)
    {
        // A second registration under the same hash replaces the first.
        m_commands[id] = std::move(handler);
    }

    std::vector<std::string> Console::SplitWords(const std::string& line)
    {
        // Tabs, CR and LF are trimmed only at the ends; inside the line a tab stays part of its
        // word.
        const std::string trimmed = boost::algorithm::trim_copy_if(
            line, [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });

        // Only the blank separates; a run of blanks is one separator.
        std::vector<std::string> pieces;
        size_t position = 0;
        while (true)
        {
            const size_t blank = trimmed.find(' ', position);
            // An all-blank line trims to empty and yields one empty piece, which becomes one empty
            // word that still goes on to Dispatch.
            pieces.push_back(trimmed.substr(position, blank - position));
            if (blank == std::string::npos)
                break;
            position = trimmed.find_first_not_of(' ', blank);
        }

        std::vector<std::string> words;
        std::string group;
        bool inGroup = false;
        for (const auto& piece : pieces)
        {
            if (inGroup)
                group += " " + piece;
            else if (!piece.empty() && piece[0] == '"')
            {
                group = piece.substr(1);
                inGroup = true;
            }
            else
                words.push_back(piece);

            // Checked after the piece is added, so a one-piece group such as "abc" closes at once,
            // while a lone " leaves the group empty and open. Example: say "hello world" now gives
            // say, hello world, now.
            if (!group.empty() && group.back() == '"')
            {
                group.pop_back();
                words.push_back(group);
                group.clear();
                inGroup = false;
            }
        }
        return words;
    }

    void Console::Execute(const std::string& input)
    {
        // A console that ends its lines with CR LF leaves the CR behind.
        std::string line = input;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            return;
        const auto words = SplitWords(line);
        if (words.empty())
            return;
        std::string text;
        if (words.size() >= 2)
        {
            // The text is cut from the untrimmed line after its first blank, keeping inner spacing
            // and quotes: say hello   world gives the text hello   world.
            const size_t blank = line.find(' ');
            if (blank != std::string::npos)
                text = line.substr(blank + 1);
        }
        Dispatch(text, words);
    }

    void Console::Dispatch(const std::string& text, const std::vector<std::string>& words)
    {
        // The handler's boolean result is not used here; finding a handler ends the dispatch
        // either way.
        const auto command = m_commands.find(util::Fnv1a32(words.front()));
        if (command != m_commands.end())
        {
            command->second(text, words, m_server);
            return;
        }
        // Unknown words reach the scripts only when there is a server with a script manager;
        // otherwise the line is dropped without a message.
        if (auto scripts = m_server ? m_server->GetScriptManager() : nullptr)
            scripts->OfferConsoleCommand(text, words);
    }

    // The colour argument is ignored; every text goes to the info log.
    void Console::Print(const std::string& text, const Colour&)
    {
        // Scripts print through here too: their text is one record.
        VLOG(info) << util::PrintableKeepingTabs(text);
    }
}
