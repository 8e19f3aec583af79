#include "net/BanList.h"

#include "core/Logging.h"
#include "shared/Printable.h"
#include "shared/WriteAll.h"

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
        // A folder opens for reading and reads as empty: it would pass for an
        // empty list that no ban can ever be saved to.
        struct stat info;
        if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            throw std::runtime_error("Failed to open bans.txt");
        std::ifstream file(path, std::ios::binary);
        if (!file.is_open())
            throw std::runtime_error("Failed to open bans.txt");

        // A list of millions of bad lines must not become millions of records.
        constexpr uint64_t MaxSkippedLogged = 10;
        uint64_t skipped = 0;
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
                if (++skipped > MaxSkippedLogged)
                    continue;
                // A line may be any size: the log gets its start.
                constexpr size_t MaxLogged = 100;
                VLOG(info) << "Skipped \"" << util::Printable(line.substr(0, MaxLogged))
                           << "\" when loading ban list: " << e.what();
            }
        }
        if (skipped > MaxSkippedLogged)
        {
            const uint64_t more = skipped - MaxSkippedLogged;
            VLOG(info) << "Skipped " << more << " more line" << (more == 1 ? "" : "s") << " when loading ban list";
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

        bool WriteAll(int fd, const std::string& text)
        {
            return util::WriteAll(fd, text.data(), text.size()) == text.size();
        }

        // Overwrites the list where it is, then cuts what is left of the old
        // one: a save cut short keeps old entries rather than losing them.
        void WriteInPlace(const std::string& file, const std::string& text)
        {
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
            if (fd < 0)
                throw std::runtime_error("Failed to open bans.txt");
            const bool complete = WriteAll(fd, text) && ::ftruncate(fd, off_t(text.size())) == 0 && ::fsync(fd) == 0;
            ::close(fd);
            if (!complete)
                throw std::runtime_error("Failed to write bans.txt");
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
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0)
        {
            // A folder this process may not write, holding a list it may: the
            // server runs as another user than the folder's owner.
            WriteInPlace(file, text);
            return;
        }
        if (exists && ::fchown(fd, info.st_uid, info.st_gid) != 0)
        {
            // Only a privileged process may give a file away; the group may
            // still be kept.
            [[maybe_unused]] const int ignored = ::fchown(fd, uid_t(-1), info.st_gid);
        }

        // The data must be on disk before the rename makes it the list.
        const bool complete = WriteAll(fd, text) && (!exists || ::fchmod(fd, info.st_mode & 07777) == 0) &&
                              ::fsync(fd) == 0;
        ::close(fd);
        if (!complete || std::rename(temporary.c_str(), file.c_str()) != 0)
        {
            std::remove(temporary.c_str());
            throw std::runtime_error("Failed to write bans.txt");
        }
    }
}
