/*
 * Checks the sqlite3pp wrappers against a real database file in a fresh temporary folder. The
 * wrappers are database, query, command and transaction. The tests cover opening and failing to
 * open, and the connection's defensive settings. They also cover how statements are prepared,
 * stepped, bound and finished, and that SQLite's own error messages come through unchanged. The
 * transaction tests check that Commit, Rollback, Run and a prepared COMMIT never leave a
 * transaction open after a failure. The one exception is a failure that leaves the transaction to
 * its owner to finish.
 */
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "shared/Database.h"
#include "support/OutsideReader.h"

namespace fs = std::filesystem;

namespace
{
    // A fresh folder per test with server.db inside it (not yet created).
    class DatabaseTest : public testing::Test
    {
    protected:
        // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder. Only the
        // path of server.db is recorded; the file itself is not created.
        void SetUp() override
        {
            char pattern[] = "/tmp/vesk-db-XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            m_dir = pattern;
            m_file = (m_dir / "server.db").string();
        }

        void TearDown() override
        {
            std::error_code ignored;
            // Owner permissions on the folder are restored before removal. Errors are ignored so
            // that cleanup never fails a test.
            fs::permissions(m_dir, fs::perms::owner_all, ignored);
            fs::remove_all(m_dir, ignored);
        }

        // Every row of a one-column query, as text, joined by commas.
        static std::string Column(sqlite3pp::database& db, const char* sql)
        {
            // Steps the query to the end. A NULL value is written as "NULL" so that it can be told
            // apart from an empty string.
            sqlite3pp::query q(db, sql);
            std::string values;
            while (q.Step() == SQLITE_ROW)
            {
                if (!values.empty())
                    values += ",";
                const unsigned char* text = sqlite3_column_text(q.Handle(), 0);
                values += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            return values;
        }

        // Only constructs the query, which prepares it, and never steps it. So it reports
        // prepare-time errors only, and returns "(no error)" if the statement compiles.
        static std::string ErrorOf(sqlite3pp::database& db, const char* sql)
        {
            try
            {
                sqlite3pp::query q(db, sql);
            }
            catch (const sqlite3pp::database_error& e)
            {
                return e.what();
            }
            return "(no error)";
        }

        fs::path m_dir;
        std::string m_file;
    };

    TEST_F(DatabaseTest, OpeningCreatesAMissingFile)
    {
        ASSERT_FALSE(fs::exists(m_file));
        sqlite3pp::database db(m_file);
        EXPECT_TRUE(fs::exists(m_file));
        // The new file has an empty schema.
        EXPECT_EQ(Column(db, "SELECT count(*) FROM sqlite_master"), "0");
    }

    TEST_F(DatabaseTest, DataOutlivesTheConnection)
    {
        {
            sqlite3pp::database db(m_file);
            ASSERT_EQ(db.Execute("CREATE TABLE t(v); INSERT INTO t VALUES('kept')"), SQLITE_OK);
        }
        sqlite3pp::database db(m_file);
        EXPECT_EQ(Column(db, "SELECT v FROM t"), "kept");
    }

    // Each path must fail to open with the same fixed message, whatever the cause.
    TEST_F(DatabaseTest, UnopenablePathsCannotConnect)
    {
        std::vector<std::string> paths = {
            m_dir.string(),                               // a folder
            (m_dir / "missing" / "server.db").string(),  // a folder that does not exist
        };
        if (geteuid() != 0)  // root writes through any permission
        {
            fs::create_directory(m_dir / "locked");
            fs::permissions(m_dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
            paths.push_back((m_dir / "locked" / "server.db").string());
        }
        for (const auto& path : paths)
        {
            SCOPED_TRACE(path);
            try
            {
                sqlite3pp::database db(path);
                ADD_FAILURE() << "opened";
            }
            catch (const sqlite3pp::database_error& e)
            {
                EXPECT_STREQ(e.what(), "can't connect database");
            }
        }
    }

    // Beneath the authoriser the connection itself keeps the file whole and
    // takes no native address from SQL.
    TEST_F(DatabaseTest, TheConnectionIsOpenedDefensively)
    {
        sqlite3pp::database db(m_file);
        // The authoriser is removed so that only the connection's own settings are being tested.
        sqlite3_set_authorizer(db.Handle(), nullptr, nullptr);
        ASSERT_EQ(db.Execute("CREATE TABLE t(v); PRAGMA writable_schema = ON"), SQLITE_OK);
        // Even with writable_schema on, the connection refuses to change sqlite_master.
        EXPECT_NE(db.Execute("UPDATE sqlite_master SET sql = 'CREATE TABLE t(' WHERE name = 't'"), SQLITE_OK);
        EXPECT_EQ(db.ErrorMessage(), "table sqlite_master may not be modified");
        // The connection refuses to turn the journal off and reports that it stays in delete mode.
        EXPECT_EQ(Column(db, "PRAGMA journal_mode = OFF"), "delete");
        // The fts3_tokenizer call compiles without error. It is refused only when it is stepped,
        // which is why ErrorOf reports no error and Step throws.
        EXPECT_EQ(ErrorOf(db, "SELECT fts3_tokenizer('evil', x'4141414141414141')"), "(no error)");
        sqlite3pp::query registration(db, "SELECT fts3_tokenizer('evil', x'4141414141414141')");
        EXPECT_THROW(registration.Step(), sqlite3pp::database_error);
        EXPECT_EQ(db.ErrorMessage(), "not authorized");
        // After all the refused changes, the file must still pass its integrity check.
        EXPECT_EQ(Column(db, "PRAGMA integrity_check"), "ok");
    }

    TEST_F(DatabaseTest, PrepareCompilesOnlyTheFirstStatement)
    {
        sqlite3pp::database db(m_file);
        ASSERT_EQ(db.Execute("CREATE TABLE t(v)"), SQLITE_OK);

        sqlite3pp::command insert(db, "INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)");
        // Tail keeps the unused rest of the text, including its leading space.
        EXPECT_EQ(insert.Tail(), " INSERT INTO t VALUES(2)");
        ASSERT_EQ(sqlite3_step(insert.Handle()), SQLITE_DONE);
        // Only the first INSERT ran.
        EXPECT_EQ(Column(db, "SELECT v FROM t"), "1");

        // The column count comes from the first SELECT only. After its single row the query is
        // done, and SELECT 7 is never run.
        sqlite3pp::query q(db, "SELECT 5, 6; SELECT 7");
        EXPECT_EQ(q.ColumnCount(), 2);
        ASSERT_EQ(q.Step(), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(q.Handle(), 0), 5);
        EXPECT_EQ(q.Step(), SQLITE_DONE);
    }

    TEST_F(DatabaseTest, PrepareReportsSQLiteMessages)
    {
        sqlite3pp::database db(m_file);
        EXPECT_EQ(ErrorOf(db, "SELEC 1"), "near \"SELEC\": syntax error");
        EXPECT_EQ(ErrorOf(db, "SELECT * FROM nope"), "no such table: nope");
    }

    TEST_F(DatabaseTest, PrepareAgainReplacesTheStatement)
    {
        sqlite3pp::database db(m_file);
        sqlite3pp::query q(db, "SELECT 1; SELECT 2");
        q.Prepare("SELECT 'a', 'b', 'c'");
        EXPECT_EQ(q.ColumnCount(), 3);
        EXPECT_EQ(q.Tail(), "");

        // Finish releases the statement, after which the handle is null and the column count is 0.
        q.Finish();
        EXPECT_EQ(q.Handle(), nullptr);
        EXPECT_EQ(q.ColumnCount(), 0);
        q.Finish();  // nothing held: nothing to do
    }

    TEST_F(DatabaseTest, StepFailuresThrowSQLiteMessages)
    {
        sqlite3pp::database db(m_file);
        ASSERT_EQ(db.Execute("CREATE TABLE t(id INTEGER PRIMARY KEY); INSERT INTO t VALUES(1)"), SQLITE_OK);
        sqlite3pp::query duplicate(db, "INSERT INTO t VALUES(1)");
        try
        {
            // The duplicate primary key is detected on Step, which throws with SQLite's constraint
            // message.
            duplicate.Step();
            FAIL() << "no exception";
        }
        catch (const sqlite3pp::database_error& e)
        {
            EXPECT_EQ(std::string(e.what()), "UNIQUE constraint failed: t.id");
        }

        // A query built without SQL holds no statement, and stepping it throws.
        sqlite3pp::query empty(db);
        EXPECT_THROW(empty.Step(), sqlite3pp::database_error);
        EXPECT_EQ(empty.ColumnCount(), 0);
    }

    TEST_F(DatabaseTest, StatementsSurviveSchemaChanges)
    {
        // Modules share the connection: one module creating a table must not
        // break the statements another module holds.
        sqlite3pp::database db(m_file);
        ASSERT_EQ(db.Execute("CREATE TABLE t(v); INSERT INTO t VALUES(1)"), SQLITE_OK);
        sqlite3pp::query q(db, "SELECT v FROM t");
        ASSERT_EQ(db.Execute("CREATE TABLE other(w)"), SQLITE_OK);
        // The statement was prepared before another table was created, yet it still steps and
        // returns its row.
        ASSERT_EQ(q.Step(), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(q.Handle(), 0), 1);
        EXPECT_EQ(q.Step(), SQLITE_DONE);
        EXPECT_EQ(q.Step(), SQLITE_ROW);  // stepping a finished statement starts it again
    }

    TEST_F(DatabaseTest, BindByNameKeepsItsOwnCopyOfTheText)
    {
        sqlite3pp::database db(m_file);
        ASSERT_EQ(db.Execute("CREATE TABLE t(v TEXT)"), SQLITE_OK);
        sqlite3pp::command insert(db, "INSERT INTO t VALUES(:v)");
        {
            std::string value = "a text long enough to live on the heap";
            ASSERT_EQ(insert.BindByName(":v", value.c_str()), SQLITE_OK);
            // The caller's string is overwritten and then destroyed before the step. So the stored
            // value proves that BindByName copied the text.
            value.assign(value.size(), 'X');
        }
        ASSERT_EQ(sqlite3_step(insert.Handle()), SQLITE_DONE);
        EXPECT_EQ(Column(db, "SELECT v FROM t"), "a text long enough to live on the heap");
    }

    TEST_F(DatabaseTest, BindByUnknownNameIsARangeError)
    {
        sqlite3pp::database db(m_file);
        sqlite3pp::query q(db, "SELECT :v");
        EXPECT_EQ(q.BindByName(":other", "x"), SQLITE_RANGE);
        // Names are matched with their ':' prefix, so "v" does not find ":v".
        EXPECT_EQ(q.BindByName("v", "x"), SQLITE_RANGE);  // the prefix is part of the name

        sqlite3pp::query empty(db);
        // Binding on a query with no statement fails with some non-OK code.
        EXPECT_NE(empty.BindByName(":v", "x"), SQLITE_OK);
    }

    class TransactionTest : public DatabaseTest
    {
    protected:
        void SetUp() override
        {
            DatabaseTest::SetUp();
            // Opens after the base SetUp so that m_file is already set, and creates the table t
            // that every transaction test writes to.
            db = std::make_unique<sqlite3pp::database>(m_file);
            ASSERT_EQ(db->Execute("CREATE TABLE t(v)"), SQLITE_OK);
        }

        // SQLite reports autocommit as 0 exactly while a transaction is open.
        bool InTransaction() const { return sqlite3_get_autocommit(db->Handle()) == 0; }

        std::unique_ptr<sqlite3pp::database> db;
    };

    TEST_F(TransactionTest, CommitKeepsAndRollbackDiscards)
    {
        // Each pass runs once with a plain BEGIN and once with BEGIN IMMEDIATE. It starts by
        // emptying t, so the final check sees only this pass's rows.
        for (bool immediate : {false, true})
        {
            SCOPED_TRACE(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
            ASSERT_EQ(db->Execute("DELETE FROM t"), SQLITE_OK);

            sqlite3pp::transaction kept(*db, immediate);
            EXPECT_TRUE(InTransaction());
            ASSERT_EQ(db->Execute("INSERT INTO t VALUES('kept')"), SQLITE_OK);
            // Commit returns 0 on success and marks the object finished.
            EXPECT_EQ(kept.Commit(), 0);
            EXPECT_TRUE(kept.IsFinished());
            EXPECT_FALSE(InTransaction());

            sqlite3pp::transaction dropped(*db, immediate);
            ASSERT_EQ(db->Execute("INSERT INTO t VALUES('dropped')"), SQLITE_OK);
            EXPECT_EQ(dropped.Rollback(), 0);
            EXPECT_TRUE(dropped.IsFinished());
            EXPECT_FALSE(InTransaction());

            EXPECT_EQ(Column(*db, "SELECT v FROM t"), "kept");
        }
    }

    TEST_F(TransactionTest, AFinishedTransactionNeverTouchesTheDatabaseAgain)
    {
        sqlite3pp::transaction first(*db);
        EXPECT_EQ(first.Commit(), 0);

        // Someone else's transaction, which the stale object must leave alone.
        sqlite3pp::transaction second(*db);
        ASSERT_EQ(db->Execute("INSERT INTO t VALUES(1)"), SQLITE_OK);
        // first is already finished, so its Commit and Rollback throw instead of ending second's
        // transaction. The transaction is still open afterwards.
        EXPECT_THROW(first.Commit(), sqlite3pp::database_error);
        EXPECT_THROW(first.Rollback(), sqlite3pp::database_error);
        EXPECT_TRUE(InTransaction());
        EXPECT_EQ(second.Commit(), 0);
        EXPECT_EQ(Column(*db, "SELECT v FROM t"), "1");
    }

    TEST_F(TransactionTest, BeginWhileOpenStillGivesATransaction)
    {
        sqlite3pp::transaction outer(*db);
        ASSERT_EQ(db->Execute("INSERT INTO t VALUES(1)"), SQLITE_OK);
        sqlite3pp::transaction inner(*db);  // its BEGIN fails; the object exists anyway
        EXPECT_EQ(inner.Commit(), 0);       // and commits the open transaction
        EXPECT_FALSE(InTransaction());
        EXPECT_EQ(Column(*db, "SELECT v FROM t"), "1");

        // Nothing left to finish for the outer one: SQLite says so, and the
        // object is finished all the same.
        try
        {
            // Rollback throws SQLite's message, yet the test expects the object to be marked
            // finished anyway.
            outer.Rollback();
            FAIL() << "no exception";
        }
        catch (const sqlite3pp::database_error& e)
        {
            EXPECT_EQ(std::string(e.what()), "cannot rollback - no transaction is active");
        }
        EXPECT_TRUE(outer.IsFinished());
    }

    TEST_F(TransactionTest, DestroyingAnUnfinishedTransactionLeavesItOpen)
    {
        {
            // The destructor neither commits nor rolls back. The open transaction survives until
            // the explicit COMMIT below.
            sqlite3pp::transaction abandoned(*db);
            ASSERT_EQ(db->Execute("INSERT INTO t VALUES(1)"), SQLITE_OK);
        }
        EXPECT_TRUE(InTransaction());
        ASSERT_EQ(db->Execute("COMMIT"), SQLITE_OK);
        EXPECT_EQ(Column(*db, "SELECT v FROM t"), "1");
    }

    // Every module shares the connection: a transaction left open after its
    // commit failed, or begun by a text that failed half-way, would take in
    // every later write of every module and lose them when it is rolled back.
    TEST_F(TransactionTest, NoFailureLeavesATransactionThatNobodyWillFinish)
    {
        // The foreign key is deferred, so inserting c(5) with no matching p row succeeds. The
        // failure comes only at COMMIT or RELEASE.
        ASSERT_EQ(db->Execute("PRAGMA foreign_keys = ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
                              " CREATE TABLE c(p REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"),
                  SQLITE_OK);
        const std::string fk = "FOREIGN KEY constraint failed";
        struct Case
        {
            const char* before;
            const char* failing;
            std::string message;
            bool staysOpen;
        };
        // Each case sets up state with before, then runs failing through Run, which must throw the
        // given message. In the first case COMMIT fails on the deferred key. Run must then leave
        // no transaction open, so the row inserted into t is lost and the count is 0. A comment
        // before COMMIT and lower-case spelling must not stop it being recognised.
        const Case cases[] = {
            {"BEGIN; INSERT INTO t VALUES(1); INSERT INTO c VALUES(5)", "COMMIT", fk, false},
            {"BEGIN; INSERT INTO t VALUES(1); INSERT INTO c VALUES(5)", "END TRANSACTION", fk, false},
            {"BEGIN; INSERT INTO t VALUES(1); INSERT INTO c VALUES(5)", " /* done */ commit -- now", fk, false},
            {"SAVEPOINT s; INSERT INTO t VALUES(1); INSERT INTO c VALUES(5)", "RELEASE s", fk, false},
            {"", "BEGIN; INSERT INTO t VALUES(1); INSERT INTO c VALUES(5); COMMIT", fk, false},
            {"", "BEGIN; INSERT INTO t VALUES(1); INSERT INTO nope VALUES(1); COMMIT", "no such table: nope", false},
            {"", "BEGIN; INSERT INTO t VALUES(1); SELEC", "near \"SELEC\": syntax error", false},
            // A failure that leaves it to its owner to finish keeps it open.
            {"BEGIN; INSERT INTO t VALUES(1)", "INSERT INTO nope VALUES(1)", "no such table: nope", true},
            {"BEGIN; INSERT INTO t VALUES(1)", "RELEASE nosuch", "no such savepoint: nosuch", true},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.failing);
            ASSERT_EQ(db->Execute("DELETE FROM t"), SQLITE_OK);
            // Where before is empty, the failing text itself opens the transaction and fails
            // part-way through.
            ASSERT_EQ(db->Execute(c.before), SQLITE_OK);
            try
            {
                db->Run(c.failing);
                ADD_FAILURE() << "no exception";
            }
            catch (const sqlite3pp::database_error& e)
            {
                EXPECT_EQ(e.what(), c.message);
            }
            EXPECT_EQ(InTransaction(), c.staysOpen);
            if (c.staysOpen)
            {
                // The test rolls back itself, so the next case starts in autocommit mode.
                ASSERT_EQ(db->Execute("ROLLBACK"), SQLITE_OK);
            }
            // In every case, including those that stay open, the row inserted into t must be gone.
            EXPECT_EQ(Column(*db, "SELECT count(*) FROM t"), "0");
        }

        // The same for a transaction object and a prepared COMMIT.
        sqlite3pp::transaction object(*db);
        ASSERT_EQ(db->Execute("INSERT INTO c VALUES(5)"), SQLITE_OK);
        // A failed Commit on a transaction object must also end the transaction.
        EXPECT_THROW(object.Commit(), sqlite3pp::database_error);
        EXPECT_FALSE(InTransaction());

        ASSERT_EQ(db->Execute("BEGIN; INSERT INTO c VALUES(5)"), SQLITE_OK);
        sqlite3pp::query commit(*db, "COMMIT");
        // Stepping a prepared COMMIT that fails must end the transaction as well, so none of the
        // rows inserted into c survive.
        EXPECT_THROW(commit.Step(), sqlite3pp::database_error);
        EXPECT_FALSE(InTransaction());
        EXPECT_EQ(Column(*db, "SELECT count(*) FROM c"), "0");
    }

    // A commit waits for a reader of another process within the busy timeout
    // and is rolled back once that has passed.
    TEST_F(TransactionTest, ABusyCommitWaitsForAnOutsideReaderThenRollsBack)
    {
        // A 20-second busy timeout gives the other thread time to release the outside reader's
        // hold once the commit starts waiting. The COMMIT then succeeds.
        db->SetBusyTimeout(20000);
        ASSERT_EQ(db->Execute("BEGIN; INSERT INTO t VALUES(1)"), SQLITE_OK);
        vesk::test::OutsideReader reader(m_file);
        bool released = false;
        std::thread releaser([&] { released = reader.ReleaseOnceAWriterWaits(m_file, std::chrono::seconds(20)); });
        EXPECT_EQ(db->Execute("COMMIT"), SQLITE_OK);
        releaser.join();
        EXPECT_TRUE(released);

        // With a 1 ms timeout, the reader is still there when COMMIT gives up. Run throws
        // "database is locked", and no transaction is left open.
        db->SetBusyTimeout(1);
        ASSERT_EQ(db->Execute("BEGIN; INSERT INTO t VALUES(2)"), SQLITE_OK);
        vesk::test::OutsideReader another(m_file);
        try
        {
            db->Run("COMMIT");
            ADD_FAILURE() << "no exception";
        }
        catch (const sqlite3pp::database_error& e)
        {
            EXPECT_STREQ(e.what(), "database is locked");
        }
        EXPECT_FALSE(InTransaction());
        another.Release();
        // The reader is released first, and only the committed row 1 remains; row 2 was lost with
        // the failed commit.
        EXPECT_EQ(Column(*db, "SELECT v FROM t"), "1");
    }
}
