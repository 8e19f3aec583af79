#include "core/DatabaseSettings.h"

#include "core/ConfigManager.h"
#include "core/Logging.h"
#include "shared/Database.h"

#include <boost/algorithm/string/predicate.hpp>

#include <cstdint>
#include <string>

namespace vesk
{
    namespace
    {
        // A statement waits this long at most for an outside lock, on the
        // thread that runs every tick.
        constexpr uint32_t MaxBusyTimeout = 10000;  // milliseconds

        void SetPragma(sqlite3pp::database& db, const char* name, const std::string& value)
        {
            try
            {
                const std::string answer = db.SetPragma(name, value);
                // journal_mode answers with the mode in effect, which stays
                // when it cannot change (another process has the file open).
                if (!answer.empty() && std::string(name) == "journal_mode" && !boost::iequals(answer, value))
                    VLOG(warning) << "The database's journal mode stays " << answer << ": " << value
                                  << " could not be set";
            }
            catch (const sqlite3pp::database_error& e)
            {
                VLOG(warning) << "Could not set the database's " << name << " to " << value << ": " << e.what();
            }
        }
    }

    void ApplyDatabaseSettings(ConfigManager& config, sqlite3pp::database& db)
    {
        const uint32_t busyTimeout = config.GetValueAtMost("Database", "BusyTimeout", MaxBusyTimeout,
            sqlite3pp::database::DefaultBusyTimeout, sqlite3pp::database::DefaultBusyTimeout);
        db.SetBusyTimeout(static_cast<int>(busyTimeout));

        // MEMORY and OFF are left out: a crash in the middle of a transaction
        // would leave the file corrupt.
        const std::string journalMode =
            config.GetValueOneOf("Database", "JournalMode", {"DELETE", "TRUNCATE", "PERSIST", "WAL"}, "", "");
        if (!journalMode.empty())
            SetPragma(db, "journal_mode", journalMode);

        SetPragma(db, "synchronous",
            config.GetValueOneOf("Database", "Synchronous", {"OFF", "NORMAL", "FULL", "EXTRA"}, "FULL", "FULL"));

        // SQLite's own meaning: pages when positive, KiB when negative.
        constexpr int32_t cacheSize = -2000;
        SetPragma(db, "cache_size",
            std::to_string(config.GetValue<int32_t>("Database", "CacheSize", cacheSize, cacheSize)));
    }
}
