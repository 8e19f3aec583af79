#include "core/ConfigManager.h"
#include "core/DatabaseSettings.h"
#include "shared/Database.h"
#include "support/LogCapture.h"
#include "support/ServerProcess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lua.hpp>
#include <sqlite3.h>

#include <string>

using vesk::ConfigManager;
using vesk::test::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
    std::string Pragma(sqlite3pp::database& db, const std::string& name)
    {
        sqlite3pp::query q(db, ("PRAGMA " + name).c_str());
        q.Step();
        return reinterpret_cast<const char*>(sqlite3_column_text(q.Handle(), 0));
    }

    // The Database section of config.lua sets the defaults at start-up; a
    // value that cannot be used leaves the database as it was, with a warning.
    TEST(DatabaseSettings, TheOperatorsConfigurationSetsTheDatabase)
    {
        struct Case
        {
            const char* config;
            const char* busyTimeout;
            const char* journalMode;
            const char* synchronous;  // 0 OFF to 3 EXTRA
            const char* cacheSize;
            const char* warning;
        };
        // The empty config shows the defaults: busy timeout 200, journal mode delete, synchronous
        // 2 and cache size -2000. Journal mode and synchronous names are accepted in any letter
        // case, so 'wal' and 'Normal' apply. OFF and MEMORY journal modes and a synchronous value
        // carrying extra SQL are rejected as out of range and leave the defaults.
        const Case cases[] = {
            {"", "200", "delete", "2", "-2000", nullptr},
            {"Database = { BusyTimeout = 50, JournalMode = 'wal', Synchronous = 'Normal', CacheSize = 500 }", "50",
             "wal", "1", "500", nullptr},
            {"Database = { BusyTimeout = 0, JournalMode = 'TRUNCATE', Synchronous = 'OFF', CacheSize = -100 }", "0",
             "truncate", "0", "-100", nullptr},
            {"Database = { BusyTimeout = 10001 }", "200", "delete", "2", "-2000",
             "Database.BusyTimeout = 10001 is out of range; using 200"},
            {"Database = { JournalMode = 'OFF' }", "200", "delete", "2", "-2000",
             "Database.JournalMode = \"OFF\" is out of range"},
            {"Database = { JournalMode = 'MEMORY' }", "200", "delete", "2", "-2000",
             "Database.JournalMode = \"MEMORY\" is out of range"},
            {"Database = { Synchronous = 'FULL; PRAGMA writable_schema = 1' }", "200", "delete", "2", "-2000",
             "is out of range; using \"FULL\""},
            {"Database = { CacheSize = '500' }", "200", "delete", "2", "-2000",
             "Database.CacheSize = \"500\" is of the wrong type; using -2000"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.config);
            vesk::test::TempDir dir;
            LogCapture log;
            ConfigManager config(nullptr);
            config.CreateState();
            ASSERT_EQ(luaL_dostring(config.GetState(), c.config), LUA_OK);
            sqlite3pp::database db(dir.Path() + "/server.db");

            vesk::ApplyDatabaseSettings(config, db);
            EXPECT_EQ(Pragma(db, "busy_timeout"), c.busyTimeout);
            EXPECT_EQ(Pragma(db, "journal_mode"), c.journalMode);
            EXPECT_EQ(Pragma(db, "synchronous"), c.synchronous);
            EXPECT_EQ(Pragma(db, "cache_size"), c.cacheSize);
            // When no warning is expected, the log must not contain "warn" anywhere.
            if (c.warning)
                EXPECT_THAT(log.Text(), HasSubstr(c.warning));
            else
                EXPECT_THAT(log.Text(), Not(HasSubstr("warn")));
            // Scripts still may not; switching syncing off does nothing.
            EXPECT_NE(db.Execute("PRAGMA busy_timeout = 5"), SQLITE_OK);
            ASSERT_EQ(db.Execute("PRAGMA synchronous = EXTRA; PRAGMA synchronous = OFF"), SQLITE_OK);
            EXPECT_EQ(Pragma(db, "synchronous"), "3");
        }
    }

    // A schema on JSON functions, as other programs write them, leaves the
    // file usable: the operator's settings apply, and scripts use the file.
    TEST(DatabaseSettings, ApplyToAFileWithAJsonSchema)
    {
        vesk::test::TempDir dir;
        const std::string file = dir.Path() + "/server.db";
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
        // A separate raw connection writes the schema, so the file already holds a CHECK using
        // json_valid and an index on json_extract before the settings are applied.
        ASSERT_EQ(sqlite3_exec(other,
                      "CREATE TABLE m_players(data CHECK (json_valid(data)));"
                      " CREATE INDEX m_name ON m_players(json_extract(data, '$.name'))",
                      nullptr, nullptr, nullptr),
            SQLITE_OK);
        sqlite3_close(other);

        LogCapture log;
        ConfigManager config(nullptr);
        config.CreateState();
        ASSERT_EQ(luaL_dostring(config.GetState(), "Database = { JournalMode = 'WAL', Synchronous = 'NORMAL' }"),
            LUA_OK);
        sqlite3pp::database db(file);
        vesk::ApplyDatabaseSettings(config, db);
        EXPECT_EQ(Pragma(db, "journal_mode"), "wal");
        EXPECT_EQ(Pragma(db, "synchronous"), "1");
        EXPECT_THAT(log.Text(), Not(HasSubstr("warn")));
        // The insert passes the json_valid check, showing the JSON functions work on the
        // configured connection.
        EXPECT_EQ(db.Execute("INSERT INTO m_players VALUES('{\"name\":\"Ann\"}')"), SQLITE_OK);
    }
}
