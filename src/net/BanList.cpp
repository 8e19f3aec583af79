#include "net/BanList.h"

#include "core/Logging.h"

#include <boost/algorithm/string/trim.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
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

    namespace
    {
        // The file a path names once its links are followed. An operator may
        // link bans.txt to a list shared by several servers: renaming over the
        // link itself would cut it off from that list. A dangling link names
        // the file it would create.
        std::string FollowLinks(std::string path)
        {
            // As many as the system follows when opening a path.
            constexpr int MaxLinks = 40;
            for (int i = 0; i < MaxLinks; ++i)
            {
                struct stat info;
                if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
                    return path;
                std::vector<char> target(size_t(info.st_size) + 1);
                const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
                if (n <= 0 || size_t(n) >= target.size())
                    return path;
                const std::string next(target.data(), size_t(n));
                const size_t slash = path.rfind('/');
                path = next[0] == '/' || slash == std::string::npos ? next : path.substr(0, slash + 1) + next;
            }
            // A loop: no file at its end.
            return std::string();
        }
    }

    void SaveBanList(const std::string& path, const BanSet& bans)
    {
        std::ostringstream content;
        for (const SteamID& id : bans)
            content << (id.GetKind() == SteamID::Kind::Text ? id.GetText() : id.GetIdString()) << "\n";
        const std::string text = content.str();

        const std::string file = FollowLinks(path);
        // The list must be a file this process may write, as if it were opened
        // in place; the replacement keeps its permissions.
        struct stat info;
        const bool exists = !file.empty() && ::stat(file.c_str(), &info) == 0;
        if (file.empty() || (!exists && errno != ENOENT) || (exists && !S_ISREG(info.st_mode)))
            throw std::runtime_error("Failed to open bans.txt");
        if (exists)
        {
            const int existing = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
            if (existing < 0)
                throw std::runtime_error("Failed to open bans.txt");
            ::close(existing);
        }

        const std::string temporary = file + ".tmp";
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
        const bool complete = written == text.size() && (!exists || ::fchmod(fd, info.st_mode & 07777) == 0) &&
                              ::fsync(fd) == 0;
        ::close(fd);
        if (!complete || std::rename(temporary.c_str(), file.c_str()) != 0)
        {
            std::remove(temporary.c_str());
            throw std::runtime_error("Failed to write bans.txt");
        }
    }
}
