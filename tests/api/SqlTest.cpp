#include "api/Api.h"
#include "api/ScriptState.h"
#include "support/ServerProcess.h"

#include "shared/Database.h"
#include "support/OutsideReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using vesk::test::LuaCase;
using vesk::test::ScriptState;

namespace
{
    // A script state with the SQL classes over a database of its own.
    class SqlTest : public testing::Test
    {
    protected:
        std::unique_ptr<ScriptState> NewState()
        {
            if (!db)
                db = std::make_shared<sqlite3pp::database>((dir / "server.db").string());
            auto state = std::make_unique<ScriptState>();
            vesk::api::RegisterSql(state->get());
            vesk::api::SetSqlGlobal(state->get(), db);
            return state;
        }

        bool InTransaction() const { return sqlite3_get_autocommit(db->Handle()) == 0; }

        // What another process sees in the file: only what was committed.
        std::string CountOutside(const std::string& table) const
        {
            return vesk::test::ReadOutside((dir / "server.db").string(), "SELECT count(*) FROM " + table);
        }

        // Each case in a fresh database.
        void RunCases(const std::vector<LuaCase>& cases)
        {
            for (const auto& c : cases)
            {
                db.reset();
                fs::remove(dir / "server.db");
                EXPECT_EQ(NewState()->Run(c.snippet), c.expected) << c.snippet;
            }
        }

        // Two scripts, named module a and module b, over a fresh database
        // whose warnings go to warnings.
        std::pair<std::unique_ptr<ScriptState>, std::unique_ptr<ScriptState>> FreshModules()
        {
            db.reset();
            fs::remove(dir / "server.db");
            warnings.clear();
            auto a = NewState();
            auto b = NewState();
            db->SetWarningLog([this](const std::string& line) { warnings.push_back(line); });
            db->NameCaller(a->get(), "module a");
            db->NameCaller(b->get(), "module b");
            return {std::move(a), std::move(b)};
        }

        vesk::test::TempDir temp;
        const fs::path dir = temp.Path();
        std::shared_ptr<sqlite3pp::database> db;
        std::vector<std::string> warnings;
    };

    TEST_F(SqlTest, ResultsComeBackAsTextsWithNullAbsent)
    {
        RunCases({
            {"SQL:Execute('CREATE TABLE t(a, b REAL); INSERT INTO t(a) VALUES(5)')\n"
             "local rows = SQL:Query('SELECT a, b FROM t'):Execute()\n"
             "return #rows, rows[1].a, type(rows[1].a), rows[1].b, next(rows[1], 'a')",
             "1, 5, string, nil, nil"},
            {"local rows = SQL:Query('SELECT 1 WHERE 0'):Execute() return type(rows), next(rows)", "table, nil"},
            {"local rows = SQL:Query('SELECT 1 AS v UNION ALL SELECT 2'):Execute() return #rows, rows[1].v, rows[2].v",
             "2, 1, 2"},
            {"local r = SQL:Query('SELECT 1.5 AS r, 10 / 4 AS i, -7 AS n'):Execute()[1] return r.r, r.i, r.n",
             "1.5, 2, -7"},
            // Of two columns with one name the later decides, a NULL included.
            {"return SQL:Query('SELECT 1 AS v, 2 AS v'):Execute()[1].v", "2"},
            {"return SQL:Query('SELECT 1 AS v, NULL AS v'):Execute()[1].v", "nil"},
            {"return SQL:Query(\"SELECT x'41420043' AS v\"):Execute()[1].v", "AB"},
            // A query is reusable: each Execute runs it from the start.
            {"local q = SQL:Query('SELECT 1 AS v') q:Execute() return #q:Execute()", "1"},
            {"return SQL.__type, SQL:Query('SELECT 1').__type, SQL:Command('SELECT 1').__type,"
             " SQL:Transaction().__type",
             "SQLDatabase, SQLQuery, SQLCommand, SQLTransaction"},
            // Query and Command call whatever the globals hold at the time.
            {"SQLCommand = function(db, text) return db.__type .. ':' .. text end return SQL:Command('x')",
             "SQLDatabase:x"},
            {"SQLQuery = function(db, text) return 'replaced' end return SQL:Query('x')", "replaced"},
        });
    }

    TEST_F(SqlTest, BindsNumbersAsDoublesAndTextsLiterally)
    {
        const std::string table = "SQL:Execute('CREATE TABLE t(a, b REAL, c INTEGER, v TEXT)')\n";
        RunCases({
            {(table + "local c = SQLCommand(SQL, 'INSERT INTO t(a, b, c) VALUES(?, ?, ?)')\n"
                      "c:Bind(1, 5) c:Bind(2, 5) c:Bind(3, 5) c:Execute()\n"
                      "local r = SQL:Query('SELECT * FROM t'):Execute()[1] return r.a, r.b, r.c"),
             "5.0, 5.0, 5"},
            {"local q = SQL:Query('SELECT :a || @b || $c AS v')\n"
             "q:Bind(':a', 'x') q:Bind('@b', 1) q:Bind('$c', 'z') return q:Execute()[1].v",
             "x1.0z"},
            {(table + "local c = SQL:Command('INSERT INTO t(v) VALUES(?)')\n"
                      "c:Bind(1, \"x'); DROP TABLE t;--\") c:Execute()\n"
                      "return SQL:Query('SELECT v FROM t'):Execute()[1].v"),
             "x'); DROP TABLE t;--"},
            // The statement keeps its own copy of a text the script dropped.
            {(table + "local c = SQL:Command('INSERT INTO t(v) VALUES(:v)')\n"
                      "c:Bind(':v', string.rep('ab', 40)) collectgarbage() collectgarbage() c:Execute()\n"
                      "return SQL:Query('SELECT length(v) AS n FROM t'):Execute()[1].n"),
             "80"},
            {"local q = SQL:Query('SELECT ? AS v') q:Bind(1, 'ab\\0cd') return q:Execute()[1].v", "ab"},
            // A command runs again with the values it has.
            {(table + "local c = SQL:Command('INSERT INTO t(v) VALUES(?)')\n"
                      "c:Bind(1, 'same') c:Execute() c:Execute()\n"
                      "return SQL:Query('SELECT count(*) AS n, min(v) AS v FROM t'):Execute()[1].n"),
             "2"},
            // A text without a statement runs as nothing.
            {"SQL:Command(' '):Execute() return #SQL:Query(''):Execute()", "0"},
        });
    }

    TEST_F(SqlTest, FailuresRaiseScriptErrors)
    {
        RunCases({
            {"SQL:Execute('BOGUS')", "error: Runtime Error: Error when executing SQL: near \"BOGUS\": syntax error"},
            {"SQL:Query('BOGUS')", "error: Runtime Error: near \"BOGUS\": syntax error"},
            {"SQLCommand(SQL, 'SELECT * FROM nope')", "error: Runtime Error: no such table: nope"},
            {"SQL:Command('SELECT 1'):Execute()", "error: Runtime Error: Error when executing SQL command: another row available"},
            {"SQL:Execute('CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES(1)')\n"
             "SQL:Command('INSERT INTO t VALUES(1)'):Execute()",
             "error: Runtime Error: Error when executing SQL command: UNIQUE constraint failed: t.id"},
            {"SQL:Query('SELECT abs(-9223372036854775807 - 1)'):Execute()", "error: Runtime Error: integer overflow"},
            {"SQL:Query('SELECT ?'):Bind(1, nil)", "error: Logic Error: Cannot bind nil value"},
            {"SQL:Query('SELECT :v'):Bind(':v', nil)", "error: Logic Error: Cannot bind nil value"},
            {"SQL:Query('SELECT :v'):Bind(nil, 'x')", "error: Logic Error: Cannot bind nil key"},
            {"SQL:Query('SELECT :v'):Bind(nil, 5)", "error: Logic Error: Cannot bind nil key"},
            {"SQL:Query('SELECT :v'):Bind(nil, nil)", "error: Logic Error: Cannot bind nil key"},
            {"SQL:Query('SELECT :v'):Bind(':other', 5)",
             "error: Runtime Error: Error when binding SQL parameter: column index out of range"},
            {"SQL:Query('SELECT ?'):Bind(2, 'x')",
             "error: Runtime Error: Error when binding SQL parameter: column index out of range"},
            {"SQL:Query(''):Bind(1, 'x')",
             "error: Runtime Error: Error when binding SQL parameter: bad parameter or other API misuse"},
            {"SQL:Query('SELECT ?'):Bind(1, true)",
             "error: No matching overload found, candidates:\n"
             "    void SQLStatement:Bind(string, string)\n"
             "    void SQLStatement:Bind(string, number)\n"
             "    void SQLStatement:Bind(number, string)\n"
             "    void SQLStatement:Bind(number, number)"},
            {"SQL:Transaction(1)",
             "error: No matching overload found, candidates:\n"
             "    SQLTransaction SQLDatabase:Transaction(boolean)\n"
             "    SQLTransaction SQLDatabase:Transaction()"},
        });
    }

    TEST_F(SqlTest, ScriptsCannotReachOtherFiles)
    {
        const std::string other = (dir / "other.db").string();
        RunCases({
            {"SQL:Execute(\"ATTACH '" + other + "' AS o\")", "error: Runtime Error: Error when executing SQL: not authorized"},
            {"SQL:Query(\"ATTACH '" + other + "' AS o\")", "error: Runtime Error: not authorized"},
            // VACUUM INTO attaches its target while it runs.
            {"SQL:Execute(\"VACUUM INTO '" + other + "'\")",
             "error: Runtime Error: Error when executing SQL: authorization denied"},
            {"SQL:Query(\"SELECT load_extension('/lib/x')\"):Execute()", "error: Runtime Error: not authorized to use function: load_extension"},
            {"SQL:Execute(\"PRAGMA temp_store_directory = '" + dir.string() + "'\")",
             "error: Runtime Error: Error when executing SQL: not authorized"},
            {"SQL:Execute('PRAGMA database_list')", "error: Runtime Error: Error when executing SQL: not authorized"},
            // The temporary copy a VACUUM attaches is not for scripts to attach.
            {"SQL:Execute(\"ATTACH '' AS o\")", "error: Runtime Error: Error when executing SQL: not authorized"},
        });
        EXPECT_FALSE(fs::exists(other));
    }

    // What hands out or takes native addresses, corrupts the file every module
    // shares, or sizes the whole process is refused when it is prepared.
    TEST_F(SqlTest, RefusesSqlThatReachesPastTheDatabase)
    {
        const std::string refused = "error: Runtime Error: Error when executing SQL: not authorized";
        RunCases({
            {"return SQL:Query(\"SELECT hex(fts3_tokenizer('simple')) AS p\"):Execute()[1].p",
             "error: Runtime Error: not authorized to use function: fts3_tokenizer"},
            {"SQL:Execute(\"SELECT fts3_tokenizer('evil', x'4141414141414141')\")",
             "error: Runtime Error: Error when executing SQL: not authorized to use function: fts3_tokenizer"},
            // A bound text would pass the library's own check on the address.
            {"SQL:Query(\"SELECT fts3_tokenizer('evil', ?)\")",
             "error: Runtime Error: not authorized to use function: fts3_tokenizer"},
            // Had the address gone in, this would call through it.
            {"pcall(SQL.Execute, SQL, \"SELECT fts3_tokenizer('evil', x'4141414141414141')\")\n"
             "SQL:Execute('CREATE VIRTUAL TABLE ft USING fts3(x, tokenize=evil)')",
             "error: Runtime Error: Error when executing SQL: unknown tokenizer: evil"},
            {"SQL:Execute(\"SELECT rtreenode(2, x'00')\")", refused + " to use function: rtreenode"},
            {"SQL:Execute('CREATE VIRTUAL TABLE s USING dbstat')", refused},
            {"SQL:Execute(\"CREATE TABLE t(v); PRAGMA writable_schema = ON; "
             "UPDATE sqlite_master SET sql = 'CREATE TABLE t(' WHERE name = 't'\")",
             refused},
            {"SQL:Execute('PRAGMA locking_mode = EXCLUSIVE')", refused},
            {"SQL:Execute('PRAGMA schema_version = 5')", refused},
            {"SQL:Execute('PRAGMA journal_size_limit = 1')", refused},
            {"SQL:Execute('PRAGMA wal_autocheckpoint = 0')", refused},
            {"SQL:Execute('PRAGMA trusted_schema = OFF')", refused},
            {"SQL:Execute('PRAGMA mmap_size = 1000000000')", refused},
            {"SQL:Execute('PRAGMA hard_heap_limit = 1')", refused},
            {"SQL:Execute('PRAGMA soft_heap_limit = 1')", refused},
            {"SQL:Execute('PRAGMA busy_timeout = 100000000')", refused},
            {"SQL:Execute('PRAGMA threads = 8')", refused},
        });
        // The file is as healthy as before.
        EXPECT_EQ(NewState()->Run("return SQL:Query('PRAGMA integrity_check'):Execute()[1].integrity_check"), "ok");
    }

    // The allow lists refuse nothing of what scripts ordinarily write.
    TEST_F(SqlTest, OrdinarySqlPassesTheAuthoriser)
    {
        RunCases({
            {"SQL:Execute('CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX iv ON t(v);"
             " CREATE VIEW w AS SELECT v FROM t; CREATE TRIGGER tr AFTER INSERT ON t BEGIN"
             " UPDATE t SET v = upper(new.v) WHERE id = new.id; END;"
             " ALTER TABLE t ADD COLUMN c; ALTER TABLE t RENAME COLUMN c TO d; ALTER TABLE t DROP COLUMN d;"
             " ALTER TABLE t RENAME TO u; INSERT INTO u(v) VALUES(\\'ab\\'); REINDEX; ANALYZE')\n"
             "return SQL:Query('SELECT v FROM u'):Execute()[1].v",
             "AB"},
            {"SQL:Execute('SAVEPOINT a; CREATE TEMP TABLE x(v); RELEASE a; DROP TABLE x')\n"
             "return SQL:Query('WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 4)"
             " SELECT sum(n) AS s, group_concat(n) AS g FROM c'):Execute()[1].s",
             "10"},
            {"local r = SQL:Query(\"SELECT json_extract('{\\\"a\\\":1}', '$.a') + ('{\\\"a\\\":2}' ->> 'a') AS j,"
             " date('2000-01-02', '+1 day') AS d, printf('%.1f', pi()) AS p, row_number() OVER () AS n\"):Execute()[1]\n"
             "return r.j, r.d, r.p, r.n",
             "3, 2000-01-03, 3.1, 1"},
            {"SQL:Execute('CREATE VIRTUAL TABLE f USING fts4(x); INSERT INTO f VALUES(\\'hello world\\');"
             " CREATE VIRTUAL TABLE g USING fts5(x); INSERT INTO g VALUES(\\'hello there\\');"
             " CREATE VIRTUAL TABLE r USING rtree(id, a, b); INSERT INTO r VALUES(1, 0, 1)')\n"
             "local f = SQL:Query(\"SELECT snippet(f) AS s FROM f WHERE f MATCH 'hello'\"):Execute()[1].s\n"
             "local g = SQL:Query(\"SELECT highlight(g, 0, '[', ']') AS h FROM g WHERE g MATCH 'there'\"):Execute()[1].h\n"
             "local r = SQL:Query('SELECT count(*) AS n FROM r WHERE a >= 0'):Execute()[1].n\n"
             "SQL:Execute('DROP TABLE f; DROP TABLE g; DROP TABLE r')\n"
             "return f, g, r",
             "<b>hello</b> world, hello [there], 1"},
            // VACUUM only rewrites server.db, through a temporary copy it attaches.
            {"SQL:Execute('CREATE TABLE t(v); INSERT INTO t VALUES(1); DELETE FROM t; VACUUM')\n"
             "return SQL:Query('PRAGMA freelist_count'):Execute()[1].freelist_count",
             "0"},
            {"SQL:Execute('CREATE TABLE t(v); PRAGMA foreign_keys = ON; PRAGMA user_version = 7')\n"
             "local q = function(text) return SQL:Query(text):Execute()[1] end\n"
             "return q('PRAGMA user_version').user_version, q('PRAGMA journal_mode').journal_mode,"
             " q('PRAGMA table_info(t)').name, q(\"SELECT name FROM pragma_table_info('t')\").name",
             "7, delete, v, v"},
        });
    }

    // The journal, syncing and cache are the module's to choose, but not a
    // journal or sync that a crash half-way through a write would leave the
    // file corrupt after: such a PRAGMA does nothing, as one SQLite does not
    // know, and the rest of the script's set-up goes on.
    TEST_F(SqlTest, ModulesSetOnlyCrashSafeJournalAndSync)
    {
        const auto read = [](const std::string& name) {
            return "return SQL:Query('PRAGMA " + name + "'):Execute()[1]." + name;
        };
        RunCases({
            {"SQL:Execute('PRAGMA journal_mode = WAL') " + read("journal_mode"), "wal"},
            {"SQL:Execute('PRAGMA main.journal_mode = truncate') " + read("journal_mode"), "truncate"},
            {"SQL:Execute(\"PRAGMA journal_mode = 'persist'\") " + read("journal_mode"), "persist"},
            {"SQL:Execute('PRAGMA journal_mode = WAL; PRAGMA journal_mode = DELETE') " + read("journal_mode"),
             "delete"},
            {"return SQL:Query('PRAGMA journal_mode = wal'):Execute()[1].journal_mode", "wal"},
            {"SQL:Execute('PRAGMA synchronous = NORMAL') " + read("synchronous"), "1"},
            {"SQL:Execute('PRAGMA synchronous = extra') " + read("synchronous"), "3"},
            {"SQL:Execute('PRAGMA synchronous = 2') " + read("synchronous"), "2"},
            {"SQL:Command('PRAGMA synchronous = FULL'):Execute() " + read("synchronous"), "2"},
            {"SQL:Execute('PRAGMA cache_size = 500') " + read("cache_size"), "500"},
            {"SQL:Execute('PRAGMA cache_size = -100000') " + read("cache_size"), "-100000"},
            // Left out.
            {"SQL:Execute('PRAGMA journal_mode = OFF') " + read("journal_mode"), "delete"},
            {"SQL:Execute('PRAGMA journal_mode = memory') " + read("journal_mode"), "delete"},
            {"SQL:Execute('PRAGMA journal_mode = WAL; PRAGMA main.journal_mode = MEMORY') " + read("journal_mode"),
             "wal"},
            {"return #SQL:Query('PRAGMA journal_mode = OFF'):Execute()", "0"},
            {"SQL:Command('PRAGMA journal_mode = OFF'):Execute() " + read("journal_mode"), "delete"},
            {"SQL:Execute('PRAGMA synchronous = EXTRA; PRAGMA synchronous = OFF') " + read("synchronous"), "3"},
            {"SQL:Execute('PRAGMA synchronous = 0') " + read("synchronous"), "2"},
            {"SQL:Execute('PRAGMA synchronous = no') " + read("synchronous"), "2"},
            // Read as 0, OFF.
            {"SQL:Execute('PRAGMA synchronous = 256') " + read("synchronous"), "2"},
            // The rest of the text runs.
            {"SQL:Execute('PRAGMA synchronous = OFF; CREATE TABLE t(v); INSERT INTO t VALUES(1)')"
             " return #SQL:Query('SELECT v FROM t'):Execute()",
             "1"},
            // Another error after one left out is SQLite's own.
            {"SQL:Execute('PRAGMA journal_mode = OFF') SQL:Execute('BOGUS')",
             "error: Runtime Error: Error when executing SQL: near \"BOGUS\": syntax error"},
        });
    }

    // One warning for each script and PRAGMA left out, naming the script.
    TEST_F(SqlTest, APragmaLeftOutIsWarnedOfOncePerScript)
    {
        auto [a, b] = FreshModules();
        const std::string snippet = "for i = 1, 3 do SQL:Execute('PRAGMA synchronous = OFF')"
                                    " SQL:Execute('PRAGMA journal_mode = MEMORY') end";
        ASSERT_EQ(a->Run(snippet), "");
        ASSERT_EQ(b->Run("SQL:Execute('PRAGMA synchronous = off')"), "");
        const std::string why = ": it can leave server.db corrupt after a crash";
        EXPECT_THAT(warnings, testing::ElementsAre("Did not run module a's PRAGMA synchronous = OFF" + why,
                                  "Did not run module a's PRAGMA journal_mode = MEMORY" + why,
                                  "Did not run module b's PRAGMA synchronous = off" + why));
    }

    // SQLite looks a name up in TEMP first: a TEMP table named as a table of
    // server.db would take every module's writes meant for that one and lose
    // them at the next start.
    TEST_F(SqlTest, TempTablesMayNotShareANameWithTheFilesTables)
    {
        const std::string execute = "error: Runtime Error: Error when executing SQL: ";
        const std::string hides = ", which it would hide from every module";
        const std::string hidden = " of that name would hide it from every module";
        const std::string setup = "SQL:Execute('CREATE TABLE players(v); CREATE VIEW seen AS SELECT 1 AS v')\n";
        RunCases({
            {setup + "SQL:Execute('CREATE TEMP TABLE players(v)')",
             execute + "cannot create TEMP table players: server.db has a table of that name" + hides},
            {setup + "SQL:Execute('CREATE TEMPORARY TABLE IF NOT EXISTS PLAYERS(v)')",
             execute + "cannot create TEMP table PLAYERS: server.db has a table of that name" + hides},
            {setup + "SQL:Execute('CREATE TABLE temp.players AS SELECT 1 AS v')",
             execute + "cannot create TEMP table players: server.db has a table of that name" + hides},
            {setup + "SQL:Execute('CREATE TEMP VIEW players AS SELECT 2 AS v')",
             execute + "cannot create TEMP view players: server.db has a table of that name" + hides},
            {setup + "SQL:Execute('CREATE TEMP TABLE seen(v)')",
             execute + "cannot create TEMP table seen: server.db has a view of that name" + hides},
            {setup + "SQL:Execute('CREATE VIRTUAL TABLE temp.players USING fts5(v)')",
             execute + "cannot create TEMP virtual table players: server.db has a table of that name" + hides},
            {setup + "SQL:Command('CREATE TEMP TABLE players(v)')",
             "error: Runtime Error: cannot create TEMP table players: server.db has a table of that name" + hides},
            // And the reverse.
            {"SQL:Execute('CREATE TEMP TABLE scratch(v)') SQL:Execute('CREATE TABLE scratch(v)')",
             execute + "cannot create table scratch: a TEMP table" + hidden},
            {"SQL:Execute('CREATE TEMP VIEW scratch AS SELECT 1') SQL:Execute('CREATE TABLE IF NOT EXISTS scratch(v)')",
             execute + "cannot create table scratch: a TEMP view" + hidden},
            {"SQL:Execute('CREATE TEMP TABLE scratch(v)') SQL:Execute('CREATE VIEW main.scratch AS SELECT 1')",
             execute + "cannot create view scratch: a TEMP table" + hidden},
            // Checked as it runs, not only as it is prepared.
            {"local c = SQL:Command('CREATE TEMP TABLE later(v)') SQL:Execute('CREATE TABLE later(v)') c:Execute()",
             "error: Runtime Error: Error when executing SQL command: cannot create TEMP table later: server.db has "
             "a table of that name" + hides},
            // A transaction the text began goes with it.
            {setup + "local ok = pcall(SQL.Execute, SQL, 'BEGIN; INSERT INTO players VALUES(1);"
                     " CREATE TEMP TABLE players(v)')"
                     " return ok, #SQL:Query('SELECT v FROM main.players'):Execute()",
             "false, 0"},
            // Names of their own are the module's business.
            {setup + "SQL:Execute('CREATE TEMP TABLE scratch(v); INSERT INTO scratch VALUES(1);"
                     " CREATE TABLE IF NOT EXISTS players(v); CREATE TEMP TRIGGER players_t AFTER INSERT ON players"
                     " BEGIN INSERT INTO scratch VALUES(2); END; INSERT INTO players VALUES(1)')"
                     " return #SQL:Query('SELECT v FROM scratch'):Execute()",
             "2"},
        });
    }

    TEST_F(SqlTest, TransactionsCommitOrRollBack)
    {
        auto state = NewState();
        ASSERT_EQ(state->Run("SQL:Execute('CREATE TABLE t(v)')"), "");
        const auto result = state->Run(
            "local kept = SQL:Transaction() SQL:Execute('INSERT INTO t VALUES(1)') local a = kept:Commit()\n"
            "local dropped = SQL:Transaction(true) SQL:Execute('INSERT INTO t VALUES(2)') local b = dropped:Rollback()\n"
            "local rows = SQL:Query('SELECT v FROM t'):Execute() return a, b, #rows, rows[1].v");
        EXPECT_EQ(result, "0, 0, 1, 1");
        EXPECT_FALSE(InTransaction());
    }

    TEST_F(SqlTest, TransactionsFinishOnlyTheirOwn)
    {
        const std::vector<LuaCase> cases = {
            // A finished transaction must not finish the one begun after it.
            {"local first = SQL:Transaction() first:Commit()\n"
             "local second = SQL:Transaction() SQL:Execute('INSERT INTO t VALUES(1)')\n"
             "local ok, message = pcall(first.Commit, first) pcall(first.Rollback, first)\n"
             "return ok, message",
             "false, Runtime Error: transaction already finished"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.snippet);
            auto state = NewState();
            ASSERT_EQ(state->Run("SQL:Execute('DROP TABLE IF EXISTS t; CREATE TABLE t(v)')"), "");
            EXPECT_EQ(state->Run(c.snippet), c.expected);
            EXPECT_TRUE(InTransaction());
            state.reset();
            EXPECT_TRUE(InTransaction());
            db->Execute("ROLLBACK");
        }
    }

    // The object a script lets go of does nothing: the script may finish the
    // transaction by other means.
    TEST_F(SqlTest, ACollectedTransactionLeavesItOpen)
    {
        auto state = NewState();
        EXPECT_EQ(state->Run("SQL:Execute('CREATE TABLE t(v)')\n"
                             "SQL:Transaction() SQL:Execute('INSERT INTO t VALUES(1)')\n"
                             "collectgarbage() collectgarbage()\n"
                             "SQL:Execute('INSERT INTO t VALUES(2)') SQL:Execute('COMMIT')\n"
                             "return #SQL:Query('SELECT v FROM t'):Execute()"),
                  "2");
        EXPECT_FALSE(InTransaction());

        ASSERT_EQ(state->Run("SQL:Transaction() SQL:Execute('INSERT INTO t VALUES(3)')"), "");
        state->Close();
        EXPECT_TRUE(InTransaction());
    }

    // Two scripts on one connection, as two modules are; which of them began
    // the open transaction decides whose unload rolls it back.
    TEST_F(SqlTest, TheScriptThatBeganATransactionOwnsIt)
    {
        struct Case
        {
            const char* first;   // run by a, then
            const char* second;  // by b
            const char* owner;   // "a", "b" or "" for nobody
        };
        const Case cases[] = {
            {"SQL:Transaction()", "", "a"},
            {"SQL:Transaction(true)", "", "a"},
            {"SQL:Execute('BEGIN')", "", "a"},
            {"SQL:Command('BEGIN'):Execute()", "", "a"},
            {"SQL:Query('SAVEPOINT s'):Execute()", "", "a"},
            {"SQL:Execute('INSERT INTO t VALUES(0); BEGIN; INSERT INTO t VALUES(1)')", "", "a"},
            // b's statements inside a's transaction do not take it over ...
            {"SQL:Execute('BEGIN')", "SQL:Query('SELECT count(*) FROM t'):Execute()", "a"},
            {"SQL:Execute('BEGIN')", "pcall(SQL.Execute, SQL, 'BEGIN')", "a"},
            // Ended by b, which begins its own.
            {"SQL:Execute('BEGIN')", "SQL:Execute('COMMIT; BEGIN')", "b"},
            // ... but every way a has of ending it ends its ownership.
            {"SQL:Transaction() SQL:Execute('COMMIT')", "", ""},
            {"SQL:Transaction() SQL:Execute('ROLLBACK')", "", ""},
            {"SQL:Execute('SAVEPOINT s') SQL:Command('RELEASE s'):Execute()", "", ""},
            {"keep = SQL:Transaction() SQL:Execute('END')", "", ""},
            {"SQL:Execute('BEGIN') SQL:Execute('COMMIT')", "SQL:Transaction()", "b"},
            {"", "SQL:Execute('BEGIN')", "b"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(c.first) + " / " + c.second);
            auto a = NewState();
            auto b = NewState();
            ASSERT_EQ(a->Run("SQL:Execute('DROP TABLE IF EXISTS t; CREATE TABLE t(v)')"), "");
            ASSERT_EQ(a->Run(c.first), "");
            ASSERT_EQ(b->Run(c.second), "");
            const std::string owner = c.owner;
            EXPECT_EQ(db->RollBackTransactionOf(owner == "a" ? b->get() : a->get()), false);
            EXPECT_EQ(InTransaction(), !owner.empty());
            EXPECT_EQ(db->RollBackTransactionOf(owner == "a" ? a->get() : b->get()), !owner.empty());
            EXPECT_FALSE(InTransaction());
            // A row written inside the rolled-back transaction is gone.
            EXPECT_EQ(NewState()->Run("return #SQL:Query('SELECT v FROM t WHERE v = 1'):Execute()"), "0");
            db->ForgetCaller(a->get());
            db->ForgetCaller(b->get());
        }
    }

    // One connection: a's open transaction takes in b's statements too, and
    // they go with it whichever way it ends. The server's rollback says whose
    // statements it undid.
    TEST_F(SqlTest, AnotherScriptsStatementsJoinTheOpenTransaction)
    {
        struct Case
        {
            std::string snippet;  // run by b inside a's transaction
            std::string check;    // what a fresh script reads afterwards
            std::string committed;
            std::string rolledBack;
        };
        const std::string rows = "return SQL:Query('SELECT group_concat(v) AS v FROM t'):Execute()[1].v";
        const Case cases[] = {
            {"SQL:Execute('INSERT INTO t VALUES(2)')", rows, "0,1,2", "0"},
            {"SQL:Command('INSERT INTO t VALUES(2)'):Execute()", rows, "0,1,2", "0"},
            {"SQL:Query('DELETE FROM t WHERE v = 0 RETURNING v'):Execute()", rows, "1", "0"},
            {"SQL:Execute('CREATE TABLE u(v)')",
             "return #SQL:Query(\"SELECT name FROM sqlite_master WHERE name = 'u'\"):Execute()", "1", "0"},
            {"SQL:Execute('PRAGMA user_version = 3')", "return SQL:Query('PRAGMA user_version'):Execute()[1].user_version",
             "3", "0"},
            // A second transaction object joins the open one.
            {"local t = SQL:Transaction() SQL:Execute('INSERT INTO t VALUES(2)')", rows, "0,1,2", "0"},
            // Reads see what a wrote.
            {"assert(SQL:Query('SELECT count(*) AS n FROM t'):Execute()[1].n == '2')", rows, "0,1", "0"},
        };
        for (const auto& c : cases)
        {
            for (const bool commit : {true, false})
            {
                SCOPED_TRACE(c.snippet + (commit ? " / commit" : " / rollback"));
                auto [a, b] = FreshModules();
                ASSERT_EQ(a->Run("SQL:Execute('CREATE TABLE t(v); INSERT INTO t VALUES(0)')\n"
                                 "open = SQL:Transaction() SQL:Execute('INSERT INTO t VALUES(1)')"),
                          "");
                EXPECT_EQ(b->Run(c.snippet), "");
                EXPECT_TRUE(InTransaction());
                if (commit)
                    EXPECT_EQ(a->Run("return open:Commit()"), "0");
                else
                    EXPECT_TRUE(db->RollBackTransactionOf(a->get()));
                EXPECT_FALSE(InTransaction());
                EXPECT_EQ(NewState()->Run(c.check), commit ? c.committed : c.rolledBack);
                // Then b writes on its own as before.
                EXPECT_EQ(b->Run("SQL:Execute('CREATE TABLE IF NOT EXISTS w(v); INSERT INTO w VALUES(1)')"), "");
                EXPECT_EQ(CountOutside("w"), "1");
                if (!commit)
                {
                    const bool wrote = c.snippet.find("assert") == std::string::npos;
                    const std::string changed = c.snippet.find("INSERT") != std::string::npos ||
                                                        c.snippet.find("DELETE") != std::string::npos
                                                    ? "1 row changed"
                                                    : "0 rows changed";
                    EXPECT_THAT(warnings,
                        testing::ElementsAre("Rolled back the database transaction that module a left open" +
                                             (wrote ? "; it also undid the statements of module b (" + changed + ")"
                                                    : std::string())));
                }
            }
        }
    }

    // A transaction that ends under the script that began it, by an error
    // or another script's COMMIT or ROLLBACK: that script's statements fail
    // until it ends it or begins another, or they would be committed one by
    // one while it believes it can still undo them.
    TEST_F(SqlTest, AScriptWhoseTransactionEndedUnderItIsToldUntilItEndsIt)
    {
        struct Ending
        {
            std::string byB;
            std::string why;
            bool committed;
            std::string warning;  // "" for none
        };
        const std::string rolledBackAfter = "the transaction this script began was rolled back after module b's "
                                            "statement failed: ";
        const Ending endings[] = {
            {"SQL:Execute('INSERT INTO t VALUES(10)')\n"
             "SQL:Execute('PRAGMA max_page_count = ' .. SQL:Query('PRAGMA page_count'):Execute()[1].page_count)\n"
             "assert(not pcall(SQL.Execute, SQL, 'INSERT INTO t VALUES(randomblob(100000))'))",
             rolledBackAfter + "database or disk is full", false,
             "SQLite rolled back the database transaction that module a began, after module b's statement failed: "
             "database or disk is full; it also undid the statements of module b (1 row changed)"},
            {"SQL:Execute('INSERT INTO t VALUES(10)')\n"
             "assert(not pcall(SQL.Execute, SQL, 'INSERT OR ROLLBACK INTO u VALUES(1)'))",
             rolledBackAfter + "UNIQUE constraint failed: u.v", false,
             "SQLite rolled back the database transaction that module a began, after module b's statement failed: "
             "UNIQUE constraint failed: u.v; it also undid the statements of module b (1 row changed)"},
            {"SQL:Execute('ROLLBACK')", "the transaction this script began was rolled back by module b", false, ""},
            {"local t = SQL:Transaction() t:Rollback()", "the transaction this script began was rolled back by module b",
             false, ""},
            {"SQL:Execute('COMMIT')", "the transaction this script began was committed by module b", true, ""},
            {"local t = SQL:Transaction() t:Commit()", "the transaction this script began was committed by module b",
             true, ""},
        };
        const std::string execute = "Runtime Error: Error when executing SQL: ";
        struct Next
        {
            std::string snippet;  // what a runs next
            // What it gives, with WHY for the ending's reason; whether a is
            // still told afterwards.
            std::string expected;
            bool stillTold;
        };
        const Next nexts[] = {
            {"return select(2, pcall(SQL.Execute, SQL, 'INSERT INTO t VALUES(2)'))",
             execute + "WHY; its statements fail until it ends that transaction or begins another", true},
            {"local q = SQL:Query('SELECT v FROM t') return select(2, pcall(q.Execute, q))",
             "Runtime Error: WHY; its statements fail until it ends that transaction or begins another", true},
            {"return select(2, pcall(open.Commit, open))", "Runtime Error: cannot commit: WHY", false},
            {"return select(2, pcall(SQL.Execute, SQL, 'END'))", execute + "cannot commit: WHY", false},
            {"return select(2, pcall(open.Rollback, open))", "ROLLBACK", false},
            {"SQL:Execute('BEGIN; INSERT INTO t VALUES(3); COMMIT')", "", false},
            {"SQL:Transaction():Commit()", "", false},
        };
        for (const auto& ending : endings)
        {
            for (const auto& next : nexts)
            {
                SCOPED_TRACE(ending.byB + " / " + next.snippet);
                auto [a, b] = FreshModules();
                ASSERT_EQ(a->Run("SQL:Execute('CREATE TABLE t(v); CREATE TABLE u(v UNIQUE); INSERT INTO u VALUES(1)')\n"
                                 "open = SQL:Transaction() SQL:Execute('INSERT INTO t VALUES(1)')"),
                          "");
                ASSERT_EQ(b->Run(ending.byB), "");
                EXPECT_FALSE(InTransaction());
                if (ending.warning.empty())
                    EXPECT_THAT(warnings, testing::IsEmpty());
                else
                    EXPECT_THAT(warnings, testing::ElementsAre(ending.warning));
                std::string expected = next.expected;
                if (expected == "ROLLBACK")
                    expected = ending.committed ? "Runtime Error: cannot roll back: WHY" : "0";
                if (const auto at = expected.find("WHY"); at != std::string::npos)
                    expected.replace(at, 3, ending.why);
                EXPECT_EQ(a->Run(next.snippet), expected);
                // Nothing of a's ran on its own.
                EXPECT_EQ(CountOutside("t WHERE v = 2"), "0");
                EXPECT_EQ(a->Run("return select(2, pcall(SQL.Execute, SQL, 'INSERT INTO t VALUES(4)'))") != "",
                          next.stillTold);
                EXPECT_EQ(CountOutside("t WHERE v = 4"), next.stillTold ? "0" : "1");
                EXPECT_FALSE(InTransaction());
                // Others were never held up.
                EXPECT_EQ(b->Run("SQL:Execute('PRAGMA max_page_count = 100000; INSERT INTO t VALUES(5)')"), "");
                EXPECT_EQ(CountOutside("t WHERE v = 5"), "1");
            }
        }
    }

    // The server rolls a script's transaction back when its COMMIT or
    // another statement of its own fails in a way that leaves it unfinished:
    // the ROLLBACK that the script then runs to clean up succeeds quietly,
    // once, unless the script wrote something since.
    TEST_F(SqlTest, TheRollbackAfterTheServersIsQuiet)
    {
        const std::string schema =
            "SQL:Execute('PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
            " CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED); CREATE TABLE t(v)')\n";
        const std::string failedText =
            "local ok = pcall(SQL.Execute, SQL, 'BEGIN; INSERT INTO t VALUES(1); INSERT INTO nope VALUES(1); COMMIT')\n";
        const std::string failedCommit = "local t = SQL:Transaction() SQL:Execute('INSERT INTO c VALUES(5)')\n"
                                         "local ok = pcall(t.Commit, t)\n";
        const std::string none = "Runtime Error: Error when executing SQL: cannot rollback - no transaction is active";
        struct Case
        {
            std::string a;  // run by a, then
            std::string b;  // by b
            std::string expectedA;
            std::string expectedB;
        };
        const Case cases[] = {
            {failedText + "SQL:Execute('ROLLBACK') return ok", "", "false", ""},
            {failedText + "SQL:Command('ROLLBACK TRANSACTION'):Execute() return ok", "", "false", ""},
            {failedText + "SQL:Query('ROLLBACK'):Execute() return ok", "", "false", ""},
            {failedCommit + "SQL:Execute('ROLLBACK') return ok", "", "false", ""},
            {"SQL:Execute('BEGIN; INSERT INTO c VALUES(5)')\n"
             "local ok = pcall(SQL.Execute, SQL, 'COMMIT') SQL:Execute('ROLLBACK') return ok",
             "", "false", ""},
            // Once only.
            {failedText + "SQL:Execute('ROLLBACK') return select(2, pcall(SQL.Execute, SQL, 'ROLLBACK'))", "", none, ""},
            // Reads keep it; a write of the script's own uses it up, which
            // such a ROLLBACK would claim to undo.
            {failedText + "SQL:Query('SELECT 1'):Execute() SQL:Execute('ROLLBACK') return ok", "", "false", ""},
            {failedText + "SQL:Execute('INSERT INTO t VALUES(2)') return select(2, pcall(SQL.Execute, SQL, 'ROLLBACK'))",
             "", none, ""},
            // A new transaction's ROLLBACK is its own.
            {failedText + "SQL:Execute('BEGIN; INSERT INTO t VALUES(2); ROLLBACK')"
             " return select(2, pcall(SQL.Execute, SQL, 'ROLLBACK'))",
             "", none, ""},
            // Not the ROLLBACK TO of a savepoint.
            {failedText + "return select(2, pcall(SQL.Execute, SQL, 'ROLLBACK TO s'))", "",
             "Runtime Error: Error when executing SQL: no such savepoint: s", ""},
            // Only the script whose transaction it was.
            {failedText + "return ok", "return select(2, pcall(SQL.Execute, SQL, 'ROLLBACK'))", "false", none},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.a + " / " + c.b);
            db.reset();
            fs::remove(dir / "server.db");
            auto a = NewState();
            auto b = NewState();
            ASSERT_EQ(a->Run(schema), "");
            EXPECT_EQ(a->Run(c.a), c.expectedA);
            EXPECT_EQ(b->Run(c.b), c.expectedB);
            EXPECT_FALSE(InTransaction());
        }

        // Nor does it touch the transaction another script holds by then.
        auto a = NewState();
        auto b = NewState();
        ASSERT_EQ(a->Run(failedText + "return ok"), "false");
        ASSERT_EQ(b->Run("SQL:Execute('BEGIN; INSERT INTO t VALUES(2)')"), "");
        EXPECT_EQ(a->Run("SQL:Execute('ROLLBACK')"), "");
        EXPECT_TRUE(InTransaction());
        EXPECT_EQ(b->Run("SQL:Execute('COMMIT')"), "");
        EXPECT_EQ(CountOutside("t"), "1");
    }

    TEST_F(SqlTest, ScriptObjectsKeepTheConnectionOpen)
    {
        auto state = NewState();
        ASSERT_EQ(state->Run("SQL:Execute('CREATE TABLE t(v)')\n"
                               "insert = SQL:Command('INSERT INTO t VALUES(1)') open = SQL:Transaction()")
                        , "");
        db.reset();  // the server lets go first
        EXPECT_EQ(state->Run("insert:Execute() open:Commit() return #SQL:Query('SELECT v FROM t'):Execute()"),
                  "1");
        ASSERT_EQ(state->Run("open = SQL:Transaction() SQL:Execute('INSERT INTO t VALUES(2)')"), "");
        state->Close();  // the last holder: closing drops the open transaction

        sqlite3pp::database reopened((dir / "server.db").string());
        sqlite3pp::query count(reopened, "SELECT count(*) FROM t");
        ASSERT_EQ(count.Step(), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(count.Handle(), 0), 1);
    }

    // A failed commit ends the transaction at once: left open, it would take
    // in every other module's writes and lose them when it is rolled back,
    // and no module could begin another.
    TEST_F(SqlTest, FailedCommitsRollBackAtOnce)
    {
        const std::string schema =
            "SQL:Execute('PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
            " CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED); CREATE TABLE t(v)')\n";
        const std::string orphan = "SQL:Execute('INSERT INTO t VALUES(1); INSERT INTO c VALUES(5)')\n";
        const std::string fk = "FOREIGN KEY constraint failed";
        const std::vector<LuaCase> cases = {
            {"local t = SQL:Transaction()\n" + orphan +
                 "local _, first = pcall(t.Commit, t) local _, second = pcall(t.Commit, t) return first, second",
             "Runtime Error: " + fk + ", Runtime Error: transaction already finished"},
            {"SQL:Execute('BEGIN')\n" + orphan + "return select(2, pcall(SQL.Execute, SQL, 'COMMIT'))",
             "Runtime Error: Error when executing SQL: " + fk},
            {"SQL:Execute('BEGIN')\n" + orphan + "local c = SQL:Command('COMMIT') return select(2, pcall(c.Execute, c))",
             "Runtime Error: Error when executing SQL command: " + fk},
            {"SQL:Execute('BEGIN')\n" + orphan + "local q = SQL:Query('END') return select(2, pcall(q.Execute, q))",
             "Runtime Error: " + fk},
            {"return select(2, pcall(SQL.Execute, SQL, 'BEGIN; INSERT INTO t VALUES(1); INSERT INTO c VALUES(5); COMMIT'))",
             "Runtime Error: Error when executing SQL: " + fk},
            {"return select(2, pcall(SQL.Execute, SQL, 'BEGIN; INSERT INTO t VALUES(1); INSERT INTO nope VALUES(1)'))",
             "Runtime Error: Error when executing SQL: no such table: nope"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.snippet);
            db.reset();
            fs::remove(dir / "server.db");
            auto state = NewState();
            ASSERT_EQ(state->Run(schema), "");
            EXPECT_EQ(state->Run(c.snippet), c.expected);
            EXPECT_FALSE(InTransaction());
            // The next transaction begins, and other writes reach the file.
            EXPECT_EQ(state->Run("SQL:Transaction():Commit() SQL:Execute('INSERT INTO t VALUES(2)')"), "");
            EXPECT_EQ(CountOutside("t"), "1");
        }
    }

    // While another process reads the file, a commit waits for it within the
    // busy timeout; past that it is rolled back and the script told.
    TEST_F(SqlTest, BusyCommitsWaitThenRollBack)
    {
        auto state = NewState();
        ASSERT_EQ(state->Run("SQL:Execute('CREATE TABLE t(v)')"), "");
        const std::string write = "local t = SQL:Transaction() SQL:Execute('INSERT INTO t VALUES(1)') return t:Commit()";
        {
            vesk::test::OutsideReader reader((dir / "server.db").string());
            bool released = false;
            std::thread releaser(
                [&] { released = reader.ReleaseOnceAWriterWaits((dir / "server.db").string(), std::chrono::seconds(20)); });
            db->SetBusyTimeout(20000);
            EXPECT_EQ(state->Run(write), "0");
            releaser.join();
            EXPECT_TRUE(released);
        }
        {
            vesk::test::OutsideReader reader((dir / "server.db").string());
            db->SetBusyTimeout(1);
            EXPECT_EQ(state->Run(write), "error: Runtime Error: database is locked");
            EXPECT_FALSE(InTransaction());
        }
        EXPECT_EQ(state->Run("SQL:Execute('INSERT INTO t VALUES(2)')"), "");
        EXPECT_EQ(CountOutside("t"), "2");
    }

    // Every Execute ends with its statement reset, however it ended, so it can
    // be bound and run again.
    TEST_F(SqlTest, StatementsCanBeBoundAgainAfterEveryExecute)
    {
        RunCases({
            {"SQL:Execute('CREATE TABLE t(v)') local c = SQL:Command('INSERT INTO t VALUES(?)')\n"
             "c:Bind(1, 1) c:Execute() c:Bind(1, 2) c:Execute()\n"
             "local q = SQL:Query('SELECT group_concat(v) AS v FROM t WHERE v > ?')\n"
             "q:Bind(1, 0) local all = q:Execute()[1].v q:Bind(1, 1) return all, q:Execute()[1].v",
             "1.0,2.0, 2.0"},
            {"SQL:Execute('CREATE TABLE t(id INTEGER PRIMARY KEY)') local c = SQL:Command('INSERT INTO t VALUES(?)')\n"
             "c:Bind(1, 1) c:Execute() local _, e = pcall(c.Execute, c) c:Bind(1, 2) c:Execute()\n"
             "return e, #SQL:Query('SELECT id FROM t'):Execute()",
             "Runtime Error: Error when executing SQL command: UNIQUE constraint failed: t.id, 2"},
            {"local q = SQL:Query('SELECT json(?) AS v') q:Bind(1, '{')\n"
             "local _, e = pcall(q.Execute, q) q:Bind(1, '[1]') return e, q:Execute()[1].v",
             "Runtime Error: malformed JSON, [1]"},
            {"local c = SQL:Command('SELECT ?') c:Bind(1, 1) pcall(c.Execute, c) c:Bind(1, 2)\n"
             "return select(2, pcall(c.Execute, c))",
             "Runtime Error: Error when executing SQL command: another row available"},
        });
    }

    // A command that yields a row is refused, but must not stay active: an
    // active statement holds the shared write transaction, so no other
    // module's COMMIT succeeds and their writes never reach the file.
    TEST_F(SqlTest, ARefusedCommandHoldsNothing)
    {
        auto a = NewState();
        auto b = NewState();
        ASSERT_EQ(a->Run("SQL:Execute('CREATE TABLE held(a)')\n"
                         "HOLD = SQL:Command('INSERT INTO held(a) VALUES(1) RETURNING a')\n"
                         "return select(2, pcall(HOLD.Execute, HOLD))"),
                  "Runtime Error: Error when executing SQL command: another row available");
        for (sqlite3_stmt* s = sqlite3_next_stmt(db->Handle(), nullptr); s; s = sqlite3_next_stmt(db->Handle(), s))
            EXPECT_FALSE(sqlite3_stmt_busy(s)) << sqlite3_sql(s);
        EXPECT_EQ(b->Run("local t = SQL:Transaction() SQL:Execute('INSERT INTO held VALUES(2)') return t:Commit()"), "0");
        EXPECT_EQ(b->Run("SQL:Execute('INSERT INTO held VALUES(3)')"), "");
        // The refused command did its insert, as its statement says.
        EXPECT_EQ(CountOutside("held"), "3");
    }

    // A file written by another program: seed runs on a plain connection, with
    // stand-ins (deterministic, innocuous) for the functions scripts are
    // refused, so that their names can stand anywhere in the schema.
    void Seed(const std::string& file, const std::string& schema)
    {
        sqlite3* seed = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &seed), SQLITE_OK);
        const auto one = [](sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_int(context, 1); };
        const std::pair<const char*, int> standIns[] = {
            {"fts3_tokenizer", 1}, {"fts3_tokenizer", 2}, {"rtreenode", 2}, {"rtreedepth", 1}, {"load_extension", 1}};
        for (const auto& [name, arguments] : standIns)
        {
            sqlite3_create_function_v2(seed, name, arguments, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                nullptr, one, nullptr, nullptr, nullptr);
        }
        EXPECT_EQ(sqlite3_exec(seed, schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << schema << ": " << sqlite3_errmsg(seed);
        sqlite3_close(seed);
    }

    // The functions that hand out or parse native data run from no part of a
    // schema: not where the authoriser sees them, nor where the schema runs
    // them (written by another program, or by ALTER TABLE ... ADD COLUMN).
    TEST_F(SqlTest, RefusedFunctionsRunNowhereInTheSchema)
    {
        const std::pair<std::string, std::string> functions[] = {
            {"fts3_tokenizer", "fts3_tokenizer('simple')"},
            {"fts3_tokenizer", "fts3_tokenizer('evil', x'4141414141414141')"},
            {"rtreenode", "rtreenode(2, x'000000000000000000000000')"},
            {"rtreedepth", "rtreedepth(x'0003')"},
            {"load_extension", "load_extension('/nonexistent')"},
        };
        struct Place
        {
            const char* schema;  // @ stands for the call
            const char* snippet;
        };
        const Place places[] = {
            {"CREATE TABLE d(a DEFAULT (@), b)", "SQL:Execute('INSERT INTO d(b) VALUES(1)')"},
            {"CREATE TABLE k(a CHECK (@ IS NOT NULL))", "SQL:Execute('INSERT INTO k(a) VALUES(1)')"},
            {"CREATE TABLE g(a, b AS (@))",
             "SQL:Execute('INSERT INTO g(a) VALUES(1)') SQL:Query('SELECT b FROM g'):Execute()"},
            {"CREATE TABLE i(a); CREATE INDEX ie ON i(@)", "SQL:Execute('INSERT INTO i(a) VALUES(1)')"},
            {"CREATE VIEW v AS SELECT @ AS x", "SQL:Query('SELECT x FROM v'):Execute()"},
            {"CREATE TABLE t(a); CREATE TABLE log(x); CREATE TRIGGER tr AFTER INSERT ON t"
             " BEGIN INSERT INTO log VALUES(@); END",
             "SQL:Execute('INSERT INTO t VALUES(1)')"},
            {"", "SQL:Execute(\"CREATE TABLE a(x); ALTER TABLE a ADD COLUMN c CHECK (@ IS NOT NULL);"
                 " INSERT INTO a(c) VALUES(1)\")"},
        };
        const auto with = [](std::string text, const std::string& call) {
            if (const size_t at = text.find('@'); at != std::string::npos)
                text.replace(at, 1, call);
            return text;
        };
        for (const auto& [name, call] : functions)
        {
            for (const auto& place : places)
            {
                const std::string schema = with(place.schema, call);
                const std::string snippet = with(place.snippet, call);
                SCOPED_TRACE(schema + " / " + snippet);
                db.reset();
                fs::remove(dir / "server.db");
                Seed((dir / "server.db").string(), schema);
                const std::string result = NewState()->Run(snippet);
                // Refused where the schema is read, or when the function runs.
                EXPECT_THAT(result, testing::AnyOf(testing::HasSubstr("unsafe use of " + name + "()"),
                                        testing::HasSubstr("non-deterministic functions prohibited"),
                                        testing::HasSubstr("not authorized")));
                EXPECT_THAT(result, testing::StartsWith("error: "));
            }
        }
    }

    // The schema is trusted, as SQLite has it by default: what files written
    // to the common patterns hold (JSON in an index, a CHECK, a view and a
    // trigger; a full-text table kept in step by triggers) works, whoever
    // wrote the schema.
    TEST_F(SqlTest, SchemasOnJsonAndFullTextWork)
    {
        const std::string schema =
            "CREATE TABLE m_players(id INTEGER PRIMARY KEY, data TEXT CHECK (json_valid(data)));"
            " CREATE INDEX m_name ON m_players(json_extract(data, '$.name'));"
            " CREATE VIEW m_names AS SELECT id, data ->> '$.name' AS name FROM m_players;"
            " CREATE TABLE m_log(name);"
            " CREATE TRIGGER m_logged AFTER INSERT ON m_players"
            "  BEGIN INSERT INTO m_log VALUES(json_extract(new.data, '$.name')); END;"
            " CREATE TABLE m_notes(id INTEGER PRIMARY KEY, body TEXT);"
            " CREATE VIRTUAL TABLE m_search USING fts5(body, content='m_notes', content_rowid='id');"
            " CREATE TRIGGER m_notes_ai AFTER INSERT ON m_notes"
            "  BEGIN INSERT INTO m_search(rowid, body) VALUES (new.id, new.body); END;"
            " CREATE TRIGGER m_notes_ad AFTER DELETE ON m_notes"
            "  BEGIN INSERT INTO m_search(m_search, rowid, body) VALUES ('delete', old.id, old.body); END;"
            " CREATE TRIGGER m_notes_au AFTER UPDATE ON m_notes BEGIN"
            "  INSERT INTO m_search(m_search, rowid, body) VALUES ('delete', old.id, old.body);"
            "  INSERT INTO m_search(rowid, body) VALUES (new.id, new.body); END;";
        const std::string use =
            "SQL:Execute([[INSERT INTO m_players(data) VALUES('{\"name\":\"Ann\"}'), ('{\"name\":\"Bo\"}');"
            " INSERT INTO m_notes(body) VALUES('fast red car'), ('slow blue boat');"
            " UPDATE m_notes SET body = 'slow blue plane' WHERE id = 2; DELETE FROM m_notes WHERE id = 1]])\n"
            "local one = function(text) local r = SQL:Query(text):Execute() return r[1] and r[1].v end\n"
            "local bad = select(2, pcall(SQL.Execute, SQL, \"INSERT INTO m_players(data) VALUES('{')\"))\n"
            "return one(\"SELECT id AS v FROM m_players WHERE json_extract(data, '$.name') = 'Bo'\"),"
            " one(\"SELECT name AS v FROM m_names WHERE id = 1\"), one('SELECT group_concat(name) AS v FROM m_log'),"
            " one(\"SELECT count(*) AS v FROM m_search WHERE m_search MATCH 'car'\"),"
            " one(\"SELECT rowid AS v FROM m_search WHERE m_search MATCH 'plane'\"), bad";
        const std::string expected =
            "2, Ann, Ann,Bo, 0, 2, Runtime Error: Error when executing SQL: CHECK constraint failed: json_valid(data)";
        // Written by another program, then by a module itself.
        Seed((dir / "server.db").string(), schema);
        EXPECT_EQ(NewState()->Run(use), expected);
        db.reset();
        fs::remove(dir / "server.db");
        EXPECT_EQ(NewState()->Run("SQL:Execute([[" + schema + "]])\n" + use), expected);
        EXPECT_EQ(NewState()->Run("return SQL:Query('PRAGMA integrity_check'):Execute()[1].integrity_check"), "ok");
    }
}
