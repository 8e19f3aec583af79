#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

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
        // of its outermost savepoint) failed, or one a statement left
        // uncertain (disk full, I/O error, out of memory), is rolled back
        // before the throw. A busy statement fails alone: SQLite keeps the
        // transaction open.
        void Run(const char* sql);
        // As Run, giving SQLite's result code (and its message) instead of
        // throwing.
        int Execute(const char* sql);
        int Execute(const char* sql, std::string& message);
        // Steps the statement once: SQLITE_ROW or SQLITE_DONE. A failure
        // resets the statement and ends a transaction it failed to commit, as
        // Run does, and throws. The caller resets a statement it stops
        // stepping before SQLITE_DONE, and one it means to bind again.
        int Step(sqlite3_stmt* stmt);
        // SQLite's error message for the connection right now, or why the
        // authoriser refused the statement just prepared.
        std::string ErrorMessage() const;
        // Prepares the first statement of the text, as sqlite3_prepare_v2.
        int PrepareOne(const char* sql, sqlite3_stmt** stmt, const char** tail);
        // Finalises a statement PrepareOne gave, with what is kept about it;
        // SQLite's result.
        int Finalize(sqlite3_stmt* stmt);
        sqlite3* Handle() const { return m_db; }

        void SetBusyTimeout(int milliseconds);
        // Sets a PRAGMA that scripts may not set (or not to every value), for
        // the operator's configuration; the caller vouches for both texts.
        // Returns what the PRAGMA answers (the journal mode in effect, say),
        // or "".
        std::string SetPragma(const char* name, const std::string& value);

        // Who began the open transaction. Every script shares the connection,
        // and a transaction may begin by SQL:Transaction, BEGIN or SAVEPOINT
        // in any statement, and end by a COMMIT or ROLLBACK of any script or
        // by an error. So the connection looks before each statement and at
        // the end of each script call: a transaction open that nobody owns
        // belongs to the caller of the moment, and none open ends the
        // ownership. (The commit hook does not see a transaction that wrote
        // nothing end, and fires before a COMMIT that may still fail as busy.)
        // EnterCall makes caller (a script's Lua state) that of the moment and
        // returns the one before, which LeaveCall restores.
        const void* EnterCall(const void* caller);
        void LeaveCall(const void* outer);
        // Ends the open transaction when owner began it, by a rollback that
        // is logged as that of a transaction owner left open; true if so.
        bool RollBackTransactionOf(const void* owner);

        // The open transaction takes in every script's statements until it
        // ends. A rollback the server makes is logged with the other scripts
        // whose statements it undid and how many rows each had changed, for
        // they were told their writes succeeded. NameCaller gives the name
        // used in those lines and in warnings ("module a"); ForgetCaller
        // drops it with what else the connection keeps about a caller whose
        // state has closed.
        void NameCaller(const void* caller, const std::string& name);
        void ForgetCaller(const void* caller);
        // Where those lines and warnings go; nowhere when unset.
        void SetWarningLog(std::function<void(const std::string&)> log) { m_warn = std::move(log); }

        // A call from the server into a script (an event handler, a file it
        // runs). When it ends failed and the transaction it began is still
        // open, LeaveCallback rolls that back (the script has had its error
        // already) and returns true. Calls nest as the server's calls do.
        void EnterCallback(const void* caller);
        bool LeaveCallback(bool failed);

        // Where the authoriser needs to know what runs: a VACUUM attaches a
        // temporary copy while it is being stepped; the operator's PRAGMA.
        bool IsStepping() const { return m_stepping > 0; }
        const char* OperatorPragma() const { return m_operatorPragma; }
        // A PRAGMA the authoriser left out instead of running it: the caller
        // is warned once per PRAGMA, and its statement does nothing.
        void NoteSkippedPragma(const char* name, const char* value);
        // A table or view the statement being prepared creates, in schema
        // ("main" or "temp"), so it can be checked against the other schema.
        void NoteCreation(const char* kind, const char* name, const char* schema);

    private:
        struct Callback
        {
            const void* caller;
            uint64_t serial;
        };

        struct Stranding
        {
            std::string why;
            bool committed;
            // The call that began the transaction: ending failed, the script
            // knows it ended.
            uint64_t callback;
        };

        struct Creation
        {
            std::string kind;  // "table", "view", "virtual table"
            std::string name;
            bool temp;
        };

        static int StatementStarting(unsigned, void* self, void*, void*);
        void NoteTransaction();
        int StepOnce(sqlite3_stmt* stmt);
        // Run's work: SQLite's result code, and its message on a failure.
        int RunText(const char* sql, std::string& message);
        // Before a statement of the caller of the moment runs: why it may not
        // (a TEMP table hiding one of server.db, or the reverse), or "".
        std::string Refusal(sqlite3_stmt* stmt);
        // Whether the statement is the caller's ROLLBACK of the transaction
        // the server has already rolled back for it in a call that failed:
        // then it does nothing and succeeds, once. Any other statement but a
        // read uses that up.
        bool IsOwedRollback(sqlite3_stmt* stmt);
        // Whether the statement may run for a caller whose transaction ended
        // without it (see Strand); false when it does nothing and succeeds.
        // Throws for the statements that fail meanwhile.
        bool PassesStranding(sqlite3_stmt* stmt);
        // Before a statement: false when it is to do nothing and succeed,
        // else it may run; throws why it may not.
        bool MayRun(sqlite3_stmt* stmt);
        // After stmt finished (rc; wasOpen: inside a transaction before it).
        // A failure rolls back the open transaction when it left it with no
        // one to finish it (see Run), or in a state after which SQLite
        // advises a ROLLBACK (disk full, I/O, memory); busy leaves it open.
        // And a transaction that ended under its owner, by SQLite's own
        // rollback or another script's COMMIT or ROLLBACK, strands it.
        void AfterStatement(bool wasOpen, bool begunHere, sqlite3_stmt* stmt, int rc, const std::string& message);
        // Rolls back the open transaction (if SQLite has not) that owner
        // began; logs it as "Rolled back the database transaction that
        // OWNER how", with the other callers' statements it undid, always or
        // only when there were such.
        void RollBack(const void* owner, const std::string& how, bool alwaysLog);
        // Owner's transaction ended without it: its statements fail (its
        // COMMIT too, its ROLLBACK passes when the work was undone) until it
        // ends that transaction or begins another. why says what happened.
        void Strand(const void* owner, const std::string& why, bool committed);
        // "; it also undid the statements of module b (2 rows changed)", for
        // the callers but owner that wrote in the open transaction, or "".
        std::string UndoneBesides(const void* owner) const;
        std::string NameOf(const void* caller) const;
        // The script on whose behalf SQLite works now: the caller of the
        // moment, else the script of the innermost call from the server (a
        // statement is prepared outside any caller).
        const void* CurrentScript() const;
        // Whether a creation would give a TEMP table or view the name of one
        // of server.db, or the reverse: why not, or "".
        std::string ShadowRefusal(const Creation& creation);

        sqlite3* m_db = nullptr;
        const void* m_transactionOwner = nullptr;
        // The call into a script that began the open transaction; 0 for none.
        uint64_t m_transactionCallback = 0;
        const void* m_caller = nullptr;
        std::vector<Callback> m_callbacks;
        uint64_t m_nextCallback = 1;
        std::map<const void*, std::string> m_names;
        std::set<const void*> m_rolledBack;
        std::map<const void*, Stranding> m_stranded;
        // Who wrote in the open transaction, and how many rows they changed.
        std::map<const void*, int64_t> m_changes;
        std::set<std::pair<const void*, std::string>> m_warnedPragmas;
        std::map<sqlite3_stmt*, Creation> m_creations;
        std::optional<Creation> m_creation;
        std::function<void(const std::string&)> m_warn;
        int m_stepping = 0;
        const char* m_operatorPragma = nullptr;
        std::string m_refusal;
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
