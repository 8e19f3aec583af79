/*
 * Keeps the bans in force apart from the copy bans.txt last held, so a failed save never takes a
 * ban back. Save marks the set unsaved and schedules a retry when it fails, and Retry and
 * SaveAtStop call it again. Load, and a stop that still fails, log how the set differs from the
 * file's copy.
 */
#include "net/Bans.h"

#include "core/Logging.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace vesk
{
    namespace
    {
        // The ids of from that are not in other, as bans.txt writes them,
        // ordered by id.
        std::vector<const SteamID*> Missing(const BanSet& from, const BanSet& other)
        {
            // The pointers point into from, so the result holds only while that set is unchanged.
            // Sorting by the 64-bit id gives the order bans.txt uses.
            std::vector<const SteamID*> missing;
            for (const SteamID& id : from)
            {
                if (other.count(id) == 0)
                    missing.push_back(&id);
            }
            std::sort(missing.begin(), missing.end(),
                [](const SteamID* a, const SteamID* b) { return a->GetId() < b->GetId(); });
            return missing;
        }

        // A list of thousands of ids must not become a record of megabytes.
        std::string Listed(const std::vector<const SteamID*>& ids)
        {
            constexpr size_t MaxListed = 100;
            std::string text;
            // Only the first 100 are named: 250 ids give 100 of them, then " and 150 more".
            for (size_t i = 0; i < ids.size() && i < MaxListed; ++i)
                text += (i ? ", " : "") + BanEntryText(*ids[i]);
            if (ids.size() > MaxListed)
                text += " and " + std::to_string(ids.size() - MaxListed) + " more";
            return text;
        }
    }

    void Bans::Load(const std::string& path)
    {
        // The file is read into a separate set first, so when LoadBanList throws, m_set, m_onDisk
        // and the unsaved mark stay as they were.
        BanSet loaded;
        LoadBanList(path, loaded);
        if (m_unsaved)
            LogNotOnDisk("Reloading the ban list dropped changes that were not saved.");
        m_set = std::move(loaded);
        m_onDisk = m_set;
        m_unsaved = false;
    }

    void Bans::Save(const std::string& path, Clock::time_point now)
    {
        try
        {
            SaveBanList(path, m_set);
        }
        catch (const std::exception& e)
        {
            // Only the change from saved to unsaved logs an error, so a disk that keeps failing
            // gives one error until a save succeeds.
            if (!m_unsaved)
            {
                VLOG(error) << "Failed to save the ban list: " << e.what() << ". The bans stay in force; saving "
                            << "is tried again every " << RetryInterval.count() << " seconds and at stop";
            }
            m_unsaved = true;
            m_nextTry = now + RetryInterval;
            throw;
        }
        if (m_unsaved)
            VLOG(info) << "Saved the ban list";
        m_onDisk = m_set;
        m_unsaved = false;
    }

    void Bans::Retry(const std::string& path, Clock::time_point now)
    {
        // Before the due time this returns at once, so calling it every tick costs one comparison
        // until RetryInterval has passed since the last failure.
        if (!m_unsaved || now < m_nextTry)
            return;
        try
        {
            Save(path, now);
        }
        catch (const std::exception&)
        {
            // Logged at the first failure; the bans stay in force.
        }
    }

    void Bans::SaveAtStop(const std::string& path)
    {
        if (!m_unsaved)
            return;
        try
        {
            Save(path, Clock::now());
        }
        catch (const std::exception& e)
        {
            LogNotOnDisk(std::string("Failed to save the ban list at stop: ") + e.what() + ".");
        }
    }

    void Bans::LogNotOnDisk(const std::string& lead) const
    {
        const auto added = Missing(m_set, m_onDisk);
        const auto removed = Missing(m_onDisk, m_set);
        std::string text = lead;
        if (!added.empty())
            text += " Bans not in bans.txt: " + Listed(added) + ".";
        if (!removed.empty())
            text += " Unbanned but still in bans.txt: " + Listed(removed) + ".";
        VLOG(error) << text;
    }
}
