#pragma once

#include "net/BanList.h"

#include <chrono>
#include <string>

namespace vesk
{
    // The bans in force and what bans.txt holds of them. A save that fails
    // takes no ban back: the list is marked unsaved and saved again at the
    // next change, by Retry every RetryInterval while saving fails, and at
    // stop; a stop that still cannot save says which bans the file lacks.
    class Bans
    {
    public:
        using Clock = std::chrono::steady_clock;
        static constexpr std::chrono::seconds RetryInterval{5};

        BanSet& Set() { return m_set; }
        const BanSet& Set() const { return m_set; }
        bool IsSaved() const { return !m_unsaved; }

        // The file's bans in place of the set's; throws as LoadBanList does,
        // and the set is then kept. Bans not saved yet are dropped, and said.
        void Load(const std::string& path);
        // Throws as SaveBanList does; the first failure is logged.
        void Save(const std::string& path, Clock::time_point now);
        // Saves an unsaved list once its retry is due. Never throws.
        void Retry(const std::string& path, Clock::time_point now);
        // The last try. Never throws.
        void SaveAtStop(const std::string& path);

    private:
        // Logs, at error, the bans missing from the file and the ids it
        // still holds though they were unbanned, after the lead text.
        void LogNotOnDisk(const std::string& lead) const;

        BanSet m_set;
        // The set as bans.txt holds it: as last loaded or saved.
        BanSet m_onDisk;
        bool m_unsaved = false;
        Clock::time_point m_nextTry;
    };
}
