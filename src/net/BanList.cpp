#include "net/BanList.h"

#include "core/Logging.h"

#include <boost/algorithm/string/trim.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace vesk
{
    void LoadBanList(const std::string& path, BanSet& bans)
    {
        bans.clear();
        if (::access(path.c_str(), F_OK) != 0)
        {
            VLOG(info) << "No ban list found: cleared bans";
            return;
        }
        std::ifstream file(path, std::ios::binary);
        if (!file.is_open())
            throw std::runtime_error("Failed to open bans.txt");

        std::string line;
        while (std::getline(file, line))
        {
            boost::algorithm::trim(line);
            if (line.empty() || !(line[0] == 'S' || std::isdigit(static_cast<unsigned char>(line[0]))))
                continue;
            try
            {
                bans.insert(SteamID(line));
            }
            catch (const std::exception& e)
            {
                // A line may be any size: the log gets its start.
                constexpr size_t MaxLogged = 100;
                VLOG(info) << "Skipped \"" << line.substr(0, MaxLogged) << "\" when loading ban list: " << e.what();
            }
        }
        VLOG(info) << "Loaded " << bans.size() << " ban" << (bans.size() == 1 ? "" : "s") << ".";
    }

    void SaveBanList(const std::string& path, const BanSet& bans)
    {
        std::ostringstream content;
        for (const SteamID& id : bans)
            content << (id.GetKind() == SteamID::Kind::Text ? id.GetText() : id.GetIdString()) << "\n";
        const std::string text = content.str();

        const std::string temporary = path + ".tmp";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            throw std::runtime_error("Failed to open bans.txt");

        size_t written = 0;
        while (written < text.size())
        {
            const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
            if (n <= 0)
                break;
            written += static_cast<size_t>(n);
        }
        // The data must be on disk before the rename makes it the list.
        const bool complete = written == text.size() && ::fsync(fd) == 0;
        ::close(fd);
        if (!complete || std::rename(temporary.c_str(), path.c_str()) != 0)
        {
            std::remove(temporary.c_str());
            throw std::runtime_error("Failed to write bans.txt");
        }
    }
}
