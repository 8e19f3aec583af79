/*
 * Resolves names from scripts beneath one folder handle without letting the kernel resolve whole
 * paths. Walk splits a name into a deque of components and opens each folder relative to the
 * previous one, without following links. The folders it has entered are kept on a Trail, so ".."
 * simply closes the innermost one. A link met on the way is read, and its target's components are
 * put at the front of the deque. An absolute target must begin with one of the folder's spellings
 * and restarts from the root. Open and MakeFolder supply the action taken on the final component,
 * and Open also rejects entries that are not regular files.
 */
#include "scripting/ConfinedFolder.h"

#include <cerrno>
#include <deque>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::lua
{
    namespace
    {
        // As the kernel's own limit on links in one look-up.
        constexpr int maxLinks = 40;

        // The components of a name; empty ones and "." say nothing.
        void PushComponents(const std::string& name, std::deque<std::string>& components)
        {
            // Collecting first and inserting at the front keeps order: with {"c"} pending,
            // "a/./b//" gives {"a", "b", "c"}, so a link's target is walked before the rest of the
            // original name.
            std::deque<std::string> found;
            size_t start = 0;
            // The `<=` takes the part after the last slash; an empty name yields one empty part,
            // which is dropped.
            while (start <= name.size())
            {
                size_t end = name.find('/', start);
                if (end == std::string::npos)
                    end = name.size();
                std::string part = name.substr(start, end - start);
                if (!part.empty() && part != ".")
                    found.push_back(std::move(part));
                start = end + 1;
            }
            components.insert(components.begin(), found.begin(), found.end());
        }

        bool ReadLink(int folder, const char* entry, std::string& target)
        {
            char buffer[4096];
            // readlinkat adds no terminator; a result that fills the whole buffer may be cut
            // short, so it is treated as too long.
            const ssize_t length = ::readlinkat(folder, entry, buffer, sizeof buffer);
            if (length < 0)
                return false;
            if (static_cast<size_t>(length) == sizeof buffer)
            {
                errno = ENAMETOOLONG;
                return false;
            }
            target.assign(buffer, static_cast<size_t>(length));
            return true;
        }

        // The folders walked into, innermost last; closed with the walk.
        class Trail
        {
        public:
            // The root is borrowed: only folders passed to Enter are closed, and the root stays
            // with ConfinedFolder.
            explicit Trail(int root) : m_root(root) {}
            ~Trail() { Clear(); }
            Trail(const Trail&) = delete;
            Trail& operator=(const Trail&) = delete;

            int Current() const { return m_folders.empty() ? m_root : m_folders.back(); }
            bool AtRoot() const { return m_folders.empty(); }
            void Enter(int folder) { m_folders.push_back(folder); }
            // Needs a non-empty trail; Walk checks AtRoot before climbing.
            void Leave()
            {
                ::close(m_folders.back());
                m_folders.pop_back();
            }
            void Clear()
            {
                while (!m_folders.empty())
                    Leave();
            }

        private:
            int m_root;
            std::deque<int> m_folders;
        };
    }

    ConfinedFolder::ConfinedFolder(const std::vector<std::string>& spellings)
    {
        // Each spelling is taken by copy so its trailing slashes can be dropped; size > 1 keeps
        // "/" itself. For example, "/srv/mod/" becomes "/srv/mod".
        for (std::string spelling : spellings)
        {
            while (spelling.size() > 1 && spelling.back() == '/')
                spelling.pop_back();
            m_spellings.push_back(spelling);
        }
        if (!m_spellings.empty())
            m_root = ::open(m_spellings.front().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }

    ConfinedFolder::~ConfinedFolder()
    {
        if (m_root >= 0)
            ::close(m_root);
    }

    bool ConfinedFolder::StripSpelling(const std::string& target, std::string& inside) const
    {
        for (const std::string& spelling : m_spellings)
        {
            if (target.compare(0, spelling.size(), spelling) != 0)
                continue;
            // Requiring the end of the target or a slash stops "/srv/mod" from matching
            // "/srv/module/x". "/srv/mod/a" leaves "/a", whose leading slash gives an empty
            // component that PushComponents drops.
            if (target.size() == spelling.size() || target[spelling.size()] == '/')
            {
                inside = target.substr(spelling.size());
                return true;
            }
        }
        return false;
    }

    template <typename Last>
    ConfinedFolder::Result ConfinedFolder::Walk(const std::string& name, Last last) const
    {
        Result result;
        if (m_root < 0)
        {
            result.refused = true;
            return result;
        }
        Trail trail(m_root);
        std::deque<std::string> components;
        PushComponents(name, components);
        // Counts every link followed in the whole walk, not per component.
        int links = 0;
        for (;;)
        {
            std::string target;
            if (components.empty())
            {
                // The name ends at a folder: the last step acts on it.
                result.done = last(trail.Current(), ".");
                result.error = result.done ? 0 : errno;
                return result;
            }
            const std::string entry = components.front();
            components.pop_front();
            // ".." is handled here rather than by the kernel, so no path, including one reached
            // through links, can climb above the root.
            if (entry == "..")
            {
                if (trail.AtRoot())
                {
                    result.refused = true;
                    return result;
                }
                trail.Leave();
                continue;
            }
            if (components.empty())
            {
                if (last(trail.Current(), entry.c_str()))
                {
                    result.done = true;
                    return result;
                }
                // A link opened without following it fails with ELOOP, or
                // with ENOTDIR when a folder was asked for; any other failure,
                // or one of an entry that is no link, is the entry's own.
                const int failure = errno;
                // ReadLink fails on an entry that is no link, and the error from last is then
                // reported instead.
                if ((failure != ELOOP && failure != ENOTDIR) || !ReadLink(trail.Current(), entry.c_str(), target))
                {
                    result.error = failure;
                    return result;
                }
            }
            else
            {
                // With O_PATH and O_NOFOLLOW, a link opens as the link itself, which fstat reports
                // as S_ISLNK.
                const int opened = ::openat(trail.Current(), entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
                struct stat status;
                if (opened < 0 || ::fstat(opened, &status) != 0)
                {
                    result.error = errno;
                    result.onTheWay = true;
                    if (opened >= 0)
                        ::close(opened);
                    return result;
                }
                if (S_ISDIR(status.st_mode))
                {
                    trail.Enter(opened);
                    continue;
                }
                // The link read is the one opened, whatever lies there now.
                const bool link = S_ISLNK(status.st_mode) && ReadLink(opened, "", target);
                // errno is taken before close can change it.
                const int error = S_ISLNK(status.st_mode) ? errno : ENOTDIR;
                ::close(opened);
                if (!link)
                {
                    result.error = error;
                    result.onTheWay = true;
                    return result;
                }
            }

            if (++links > maxLinks)
            {
                result.error = ELOOP;
                // onTheWay is set only when the link was not the final component.
                result.onTheWay = !components.empty();
                return result;
            }
            // An empty target names nothing (as for the kernel).
            if (target.empty())
            {
                result.error = ENOENT;
                result.onTheWay = !components.empty();
                return result;
            }
            if (target.front() == '/')
            {
                std::string inside;
                if (!StripSpelling(target, inside))
                {
                    result.refused = true;
                    return result;
                }
                // Closing every entered folder makes the absolute target resolve from the root.
                trail.Clear();
                target = inside;
            }
            // A relative target resolves against the folder holding the link, which is still the
            // trail's current folder.
            PushComponents(target, components);
        }
    }

    ConfinedFolder::Result ConfinedFolder::Open(const std::string& name, int flags, int mode) const
    {
        const bool file = !(flags & O_DIRECTORY);
        int fd = -1;
        bool irregular = false;
        Result result = Walk(name, [&](int folder, const char* entry) {
            // A folder fails as the system fails to write one; anything else
            // but a file is no failure of the entry but a refusal.
            const auto refuse = [&](mode_t type) {
                // Returning true with irregular set ends the walk; returning false would make Walk
                // try to read the entry as a link.
                if (S_ISDIR(type))
                {
                    errno = EISDIR;
                    return false;
                }
                irregular = true;
                return true;
            };
            struct stat status;
            // What is there already is looked at first and left unopened
            // unless it is a file; a link fails the open below and is walked.
            if (file && ::fstatat(folder, entry, &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode) &&
                !S_ISLNK(status.st_mode))
                return refuse(status.st_mode);
            // Non-blocking, should another entry have been swapped in since.
            fd = ::openat(folder, entry, flags | O_NOFOLLOW | O_CLOEXEC | (file ? O_NONBLOCK | O_NOCTTY : 0), mode);
            // For a folder, the result of the open alone decides.
            if (fd < 0 || !file)
                return fd >= 0;
            const bool read = ::fstat(fd, &status) == 0;
            if (!read || !S_ISREG(status.st_mode))
            {
                const int failure = errno;
                ::close(fd);
                fd = -1;
                errno = failure;
                // A failed fstat returns false with its own errno; Walk only tries to read a link
                // for ELOOP or ENOTDIR.
                return read ? refuse(status.st_mode) : false;
            }
            // A regular file reads and writes as it always did.
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return true;
        });
        // irregular overrides done; fd is -1 in that case.
        if (irregular)
        {
            result.done = false;
            result.irregular = true;
        }
        // fd is -1 whenever nothing was left open; otherwise the caller must close it.
        result.fd = fd;
        return result;
    }

    ConfinedFolder::Result ConfinedFolder::MakeFolder(const std::string& name) const
    {
        // mkdirat does not follow a final link, so any existing entry, a dangling link included,
        // fails with EEXIST and is not walked; the 0777 mode is reduced by the process umask.
        return Walk(name, [](int folder, const char* entry) { return ::mkdirat(folder, entry, 0777) == 0; });
    }
}
