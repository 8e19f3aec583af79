#include "net/BanList.h"

#include "core/Logging.h"
#include "shared/Printable.h"
#include "shared/WriteAll.h"

#include <boost/algorithm/string/trim.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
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

        bool WriteAll(int fd, const std::string& text, size_t from, size_t size, size_t* written = nullptr)
        {
            size_t done = 0;
            if (::lseek(fd, off_t(from), SEEK_SET) == off_t(from))
                done = util::WriteAll(fd, text.data() + from, size);
            if (written)
                *written = done;
            return done == size;
        }

        bool WriteAll(int fd, const std::string& text) { return WriteAll(fd, text, 0, text.size()); }

        bool ReadAll(int fd, std::string& text)
        {
            text.clear();
            char chunk[65536];
            for (;;)
            {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return false;
                if (n == 0)
                    return true;
                text.append(chunk, size_t(n));
            }
        }

        class Descriptor
        {
        public:
            explicit Descriptor(int fd) : m_fd(fd) {}
            ~Descriptor()
            {
                if (m_fd >= 0)
                    ::close(m_fd);
            }
            Descriptor(const Descriptor&) = delete;
            Descriptor& operator=(const Descriptor&) = delete;
            int get() const { return m_fd; }

        private:
            int m_fd;
        };

        // Rewrites the list where it is, for a folder this process may not
        // write. The old list stays in memory until the new one is on disk,
        // so that a failed write can be undone. What no rewrite in place can
        // avoid: a kill in the middle of a write that spans pages (the system
        // stops a write between pages) or a power cut may leave the new list's
        // beginning before the old one's end.
        void WriteInPlace(const std::string& file, const std::string& text)
        {
            const Descriptor fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
            std::string old;
            if (fd.get() < 0 || !ReadAll(fd.get(), old))
                throw std::runtime_error("Failed to open bans.txt");

            // A shorter list is padded to the old length with empty lines, which
            // the loader skips, and cut only once it is on disk: a save stopped
            // before the cut leaves no tail of old lines to read as bans.
            std::string padded = text;
            if (padded.size() < old.size())
                padded.append(old.size() - padded.size(), '\n');
            // The space first: on a full disk the save fails before any byte
            // of the list has changed. Where the system fills the space in by
            // writing, it keeps the bytes there are.
            if (padded.size() > old.size() && ::posix_fallocate(fd.get(), 0, off_t(padded.size())) != 0)
            {
                [[maybe_unused]] const int ignored = ::ftruncate(fd.get(), off_t(old.size()));
                throw std::runtime_error("Failed to write bans.txt");
            }

            // The lines before the first change (the list is sorted: those of
            // the ids below an added or removed one) are not written again.
            const size_t from = size_t(
                std::mismatch(old.begin(), old.begin() + std::min(old.size(), padded.size()), padded.begin()).first -
                old.begin());
            size_t written = 0;
            if (!WriteAll(fd.get(), padded, from, padded.size() - from, &written) || ::fsync(fd.get()) != 0)
            {
                // Back to the old bytes where new ones may have landed.
                WriteAll(fd.get(), old, from, from < old.size() ? std::min(written, old.size() - from) : 0);
                [[maybe_unused]] const int cut = ::ftruncate(fd.get(), off_t(old.size()));
                ::fsync(fd.get());
                throw std::runtime_error("Failed to write bans.txt");
            }
            // The padded list already reads as the new one: a failed cut only
            // leaves the file longer.
            if (text.size() < padded.size() && ::ftruncate(fd.get(), off_t(text.size())) == 0)
                ::fsync(fd.get());
        }

        // The folder holds the list's name: until its entries are on disk, a
        // power cut may bring the list that the rename replaced back.
        void SyncFolderOf(const std::string& file)
        {
            const size_t slash = file.rfind('/');
            const std::string folder =
                slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
            // A folder this process may write but not read cannot be opened to
            // be synced; a file system that cannot sync a folder says EINVAL.
            const Descriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (fd.get() >= 0 && ::fsync(fd.get()) != 0 && errno != EINVAL)
                throw std::runtime_error("Failed to write bans.txt");
        }

        // Ordered by id: the same set always gives the same file, and a
        // change moves only the lines after it.
        std::string ListText(const BanSet& bans)
        {
            std::vector<const SteamID*> sorted;
            sorted.reserve(bans.size());
            for (const SteamID& id : bans)
                sorted.push_back(&id);
            std::sort(sorted.begin(), sorted.end(),
                [](const SteamID* a, const SteamID* b) { return a->GetId() < b->GetId(); });
            std::string text;
            for (const SteamID* id : sorted)
                text += BanEntryText(*id) + "\n";
            return text;
        }
    }

    std::string BanEntryText(const SteamID& id)
    {
        return id.GetKind() == SteamID::Kind::Text ? id.GetText() : id.GetIdString();
    }

    void SaveBanList(const std::string& path, const BanSet& bans)
    {
        const std::string text = ListText(bans);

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

        // A temporary that a killed save left may belong to another user (a
        // run as root): it goes rather than forcing the rewrite in place, and
        // no link put in its place is followed. The new one is made with the
        // list's permissions, never showing the list to more users than the
        // list itself does.
        const std::string temporary = file + ".tmp";
        const mode_t mode = exists ? info.st_mode & 07777 : 0644;
        ::unlink(temporary.c_str());
        const int fd =
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, mode & 0777);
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

        // Exactly the old list's mode (the process's umask may have taken
        // bits away, a change of owner the set-id ones) before any line is in
        // it; the data on disk before the rename makes it the list.
        const bool complete = (!exists || ::fchmod(fd, mode) == 0) && WriteAll(fd, text) && ::fsync(fd) == 0;
        ::close(fd);
        if (!complete || std::rename(temporary.c_str(), file.c_str()) != 0)
        {
            std::remove(temporary.c_str());
            throw std::runtime_error("Failed to write bans.txt");
        }
        SyncFolderOf(file);
    }
}
