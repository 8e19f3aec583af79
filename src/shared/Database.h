#pragma once

#include <memory>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// A thin handle layer over SQLite for the server's one database and the script
// SQL classes built on it. Every failure is a database_error.
namespace sqlite3pp
{
    class database_error : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    // Script statements and transactions share ownership of the connection
    // they come from, so a connection the server holds is shared too.
    class database : public std::enable_shared_from_this<database>
    {
    public:
        // Opens the file read-write, creating it when absent.
        explicit database(const std::string& fileName);
        ~database();

        database(const database&) = delete;
        database& operator=(const database&) = delete;

        // How long a statement waits for another process's lock on the file
        // before it fails as busy, unless the operator sets another.
        static constexpr int DefaultBusyTimeout = 200;  // milliseconds

        // Runs every statement in the text and throws SQLite's message for the
        // first that fails. Every module shares the connection, so a failure
        // never leaves open a transaction that no one can finish any more:
        // one the text itself began, or one whose COMMIT (END, or the RELEASE
        // of its outermost savepoint) failed, is rolled back before the throw.
        void Run(const char* sql);
        // As Run, giving SQLite's result code instead of throwing.
        int Execute(const char* sql);
        // Steps the statement once: SQLITE_ROW or SQLITE_DONE. A failure
        // resets the statement and ends a transaction it failed to commit, as
        // Run does, and throws. The caller resets a statement it stops
        // stepping before SQLITE_DONE, and one it means to bind again.
        int Step(sqlite3_stmt* stmt);
        // SQLite's error message for the connection right now.
        std::string ErrorMessage() const;
        sqlite3* Handle() const { return m_db; }

        void SetBusyTimeout(int milliseconds);
        // Sets a PRAGMA that scripts may only read, for the operator's
        // configuration; the caller vouches for both texts. Returns what the
        // PRAGMA answers (the journal mode in effect, say), or "".
        std::string SetPragma(const char* name, const std::string& value);

        // Who began the open transaction. Every script shares the connection,
        // and a transaction may begin by SQL:Transaction, BEGIN or SAVEPOINT
        // in any statement, and end by any script's COMMIT or ROLLBACK or by
        // an error. So the connection looks before each statement and at the
        // end of each script call: a transaction open that nobody owns belongs
        // to the caller of the moment, and none open ends the ownership.
        // (The commit hook does not see a transaction that wrote nothing end,
        // and fires before a COMMIT that may still fail as busy.)
        // EnterCall makes caller (a script's Lua state) that of the moment and
        // returns the one before, which LeaveCall restores.
        const void* EnterCall(const void* caller);
        void LeaveCall(const void* outer);
        // Rolls the open transaction back when owner began it; true if so.
        bool RollBackTransactionOf(const void* owner);

        // Where the authoriser needs to know what runs: a VACUUM attaches a
        // temporary copy while it is being stepped; the operator's PRAGMA.
        bool IsStepping() const { return m_stepping > 0; }
        const char* OperatorPragma() const { return m_operatorPragma; }

    private:
        static int StatementStarting(unsigned, void* self, void*, void*);
        void NoteTransaction();
        int StepOnce(sqlite3_stmt* stmt);
        // Run's work: SQLite's result code, and its message on a failure.
        int RunText(const char* sql, std::string& message);
        // After stmt failed with rc: rolls back the open transaction when
        // the failure left it with no one to finish it (see Run).
        void EndStrandedTransaction(bool begunHere, sqlite3_stmt* failed, int rc);

        sqlite3* m_db = nullptr;
        const void* m_transactionOwner = nullptr;
        const void* m_caller = nullptr;
        int m_stepping = 0;
        const char* m_operatorPragma = nullptr;
    };

    class statement
    {
    public:
        explicit statement(database& db);
        statement(database& db, const char* sql);
        ~statement();

        statement(const statement&) = delete;
        statement& operator=(const statement&) = delete;

        // Compiles the first statement of the text; the rest is kept as the tail.
        void Prepare(const char* sql);
        void Finish();

        // SQLite keeps its own copy of the text. Returns SQLite's result code
        // (a range error for a name the statement does not have).
        int BindByName(const char* name, const char* text);

        // Makes the statement ready to bind and run again; keeps the bound
        // values.
        void Reset();

        const std::string& Tail() const { return m_tail; }
        sqlite3_stmt* Handle() const { return m_stmt; }
        database& Database() const { return m_db; }

    protected:
        database& m_db;
        sqlite3_stmt* m_stmt = nullptr;
        std::string m_tail;
    };

    // A statement run for its effect.
    class command : public statement
    {
    public:
        using statement::statement;
    };

    // A statement that yields rows.
    class query : public statement
    {
    public:
        using statement::statement;

        // SQLITE_ROW or SQLITE_DONE; anything else throws (database::Step).
        int Step();
        int ColumnCount() const;
    };

    // Open from construction (after the begin statement) until Commit or
    // Rollback. Destroying an unfinished transaction leaves it open on the
    // connection: scripts own these objects and the garbage collector must not
    // decide the fate of their data.
    class transaction
    {
    public:
        // Runs "BEGIN" (or "BEGIN IMMEDIATE"); its result is not checked, so a
        // transaction object exists even when one was already open.
        explicit transaction(database& db, bool immediate = false);

        transaction(const transaction&) = delete;
        transaction& operator=(const transaction&) = delete;

        // Both return 0. Each finishes the object before touching the database;
        // a finished transaction throws instead of running anything. A COMMIT
        // that fails rolls the transaction back (database::Run).
        int Commit();
        int Rollback();

        bool IsFinished() const { return m_db == nullptr; }

    private:
        int Finish(const char* sql);

        database* m_db;
    };
}
