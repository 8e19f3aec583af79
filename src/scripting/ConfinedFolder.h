#pragma once

#include <string>
#include <vector>

namespace vesk::lua
{
    // A folder that names from scripts are resolved beneath. It is opened
    // once as a directory handle, and every name is walked from that handle
    // one component at a time, each opened without following a link, so that
    // the entry tested is the entry used: another process that swaps a link
    // in between finds it read as a link and walked like any other. A link
    // is followed by walking its target the same way; one that leads out of
    // the folder (through "..", or an absolute target elsewhere) is refused,
    // as is a ".." that would climb above the folder.
    class ConfinedFolder
    {
    public:
        // spellings: absolute forms of the folder that link targets may
        // begin with (the canonical one first).
        explicit ConfinedFolder(const std::vector<std::string>& spellings);
        ~ConfinedFolder();

        ConfinedFolder(const ConfinedFolder&) = delete;
        ConfinedFolder& operator=(const ConfinedFolder&) = delete;

        struct Result
        {
            bool done = false;
            bool refused = false;
            // errno of the failure when neither done nor refused.
            int error = 0;
            // The failure was at a folder on the way, not at the entry.
            bool onTheWay = false;
            // The opened descriptor (Open only); the caller owns it.
            int fd = -1;
            // Open found an entry that is no regular file where a file was
            // asked for (no O_DIRECTORY); nothing is left open.
            bool irregular = false;
        };

        // Opens the entry with the open flags (never following a link at the
        // last step, the walk follows it); a name without components names
        // the folder itself. Without O_DIRECTORY only a regular file opens:
        // a fifo would hold the caller until a writer came, a device would
        // act on its own.
        Result Open(const std::string& name, int flags, int mode = 0666) const;
        // Makes the folder named (its parent must exist); an entry already
        // there, of any kind, counts as failed with EEXIST.
        Result MakeFolder(const std::string& name) const;

    private:
        // last(folder, entry) acts on the last component; false with errno.
        template <typename Last>
        Result Walk(const std::string& name, Last last) const;
        // The target of an absolute link as components below the folder;
        // false when it lies elsewhere.
        bool StripSpelling(const std::string& target, std::string& inside) const;

        int m_root = -1;
        std::vector<std::string> m_spellings;
    };
}
