#include "shared/Database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <initializer_list>
#include <utility>

namespace sqlite3pp
{
    namespace
    {
        bool IsOneOf(const char* name, std::initializer_list<const char*> names)
        {
            if (!name)
                return false;
            for (const char* candidate : names)
            {
                if (sqlite3_stricmp(name, candidate) == 0)
                    return true;
            }
            return false;
        }

        // Built-in functions that only compute. Left out: load_extension and
        // the two-argument fts3_tokenizer, which take a script's text as a
        // library or a native address (and fts3_tokenizer with one argument
        // hands out one); fts5(), which trades in pointers; rtreenode and
        // rtreedepth, which parse raw node blobs; sqlite_log, which writes to
        // the process's log. The sqlite_rename and sqlite_drop functions are
        // not callable from SQL but run inside ALTER TABLE.
        bool IsHarmlessFunction(const char* name)
        {
            return IsOneOf(name, {
                "abs", "changes", "char", "coalesce", "concat", "concat_ws", "format", "glob", "hex", "ifnull",
                "iif", "instr", "last_insert_rowid", "length", "like", "likelihood", "likely", "lower", "ltrim",
                "max", "min", "nullif", "octet_length", "printf", "quote", "random", "randomblob", "replace",
                "round", "rtrim", "sign", "soundex", "sqlite_compileoption_get", "sqlite_compileoption_used",
                "sqlite_source_id", "sqlite_version", "substr", "substring", "total_changes", "trim", "typeof",
                "unhex", "unicode", "unlikely", "upper", "zeroblob",
                "date", "time", "datetime", "julianday", "unixepoch", "strftime", "timediff", "current_date",
                "current_time", "current_timestamp",
                "avg", "count", "group_concat", "string_agg", "sum", "total",
                "row_number", "rank", "dense_rank", "percent_rank", "cume_dist", "ntile", "lag", "lead",
                "first_value", "last_value", "nth_value",
                "acos", "acosh", "asin", "asinh", "atan", "atan2", "atanh", "ceil", "ceiling", "cos", "cosh",
                "degrees", "exp", "floor", "ln", "log", "log10", "log2", "mod", "pi", "pow", "power", "radians",
                "sin", "sinh", "sqrt", "tan", "tanh", "trunc",
                "json", "json_array", "json_array_length", "json_extract", "json_group_array",
                "json_group_object", "json_insert", "json_object", "json_patch", "json_quote", "json_remove",
                "json_replace", "json_set", "json_type", "json_valid", "->", "->>",
                "match", "snippet", "offsets", "matchinfo", "optimize", "highlight", "bm25", "fts5_source_id",
                "rtreecheck",
                "sqlite_rename_column", "sqlite_rename_table", "sqlite_rename_test", "sqlite_drop_column",
                "sqlite_rename_quotefix",
            });
        }

        // Full-text and spatial indexes; not the virtual tables that read
        // pages or other schemas.
        bool IsHarmlessModule(const char* name)
        {
            return IsOneOf(name, {"fts3", "fts4", "fts5", "fts5vocab", "fts3tokenize", "rtree", "rtree_i32"});
        }

        // PRAGMAs that read the schema or set a harmless property of it or of
        // the connection, with any value (FTS runs page_size and
        // data_version itself) ...
        bool IsHarmlessPragma(const char* name)
        {
            return IsOneOf(name, {
                "analysis_limit", "application_id", "auto_vacuum", "automatic_index", "case_sensitive_like",
                "cell_size_check", "collation_list", "compile_options", "data_version", "defer_foreign_keys",
                "encoding", "foreign_key_check", "foreign_key_list", "foreign_keys", "freelist_count",
                "function_list", "ignore_check_constraints", "incremental_vacuum", "index_info", "index_list",
                "index_xinfo", "integrity_check", "legacy_alter_table", "max_page_count", "module_list",
                "optimize", "page_count", "page_size", "pragma_list", "query_only", "quick_check",
                "read_uncommitted", "recursive_triggers", "reverse_unordered_selects", "secure_delete",
                "shrink_memory", "table_info", "table_list", "table_xinfo", "user_version", "wal_checkpoint",
            });
        }

        // ... and those that may be read but not set: setting them names
        // files, switches the locking of the file every module shares, or
        // sizes memory, threads and waits for the whole process.
        bool IsReadOnlyPragma(const char* name)
        {
            return IsOneOf(name, {
                "busy_timeout", "cache_size", "cache_spill", "journal_mode", "journal_size_limit",
                "locking_mode", "mmap_size", "schema_version", "synchronous", "temp_store", "trusted_schema",
                "wal_autocheckpoint",
            });
        }

        // Of the PRAGMAs that may be read only, whether this value may be set.
        // A journal switched off or kept in memory, or writes not synced, can
        // leave the file corrupt when the process or the machine stops
        // half-way.
        bool IsSafePragmaValue(const char* name, const char* value)
        {
            if (IsOneOf(name, {"cache_size"}))
                return true;
            if (IsOneOf(name, {"journal_mode"}))
                return IsOneOf(value, {"DELETE", "TRUNCATE", "PERSIST", "WAL"});
            // SQLite reads ON, YES and TRUE as NORMAL.
            if (IsOneOf(name, {"synchronous"}))
                return IsOneOf(value, {"NORMAL", "FULL", "EXTRA", "1", "2", "3", "ON", "YES", "TRUE"});
            return false;
        }

        // Stands in for the functions that hand out or parse native data.
        void Refuse(sqlite3_context* context, int, sqlite3_value**)
        {
            sqlite3_result_error(context, "not authorized", -1);
        }

        // Every script statement passes here when it is prepared; what is not
        // known to stay inside server.db is refused. ATTACH (VACUUM INTO
        // included) would open another file; a plain VACUUM attaches an
        // anonymous temporary copy while it runs, which a script's own ATTACH
        // cannot do: that is prepared before anything is stepped.
        int Authorise(void* self, int action, const char* first, const char* second, const char* schema,
            const char*)
        {
            auto& db = *static_cast<database*>(self);
            switch (action)
            {
            case SQLITE_CREATE_TABLE: case SQLITE_CREATE_TEMP_TABLE:
                db.NoteCreation("table", first, schema);
                return SQLITE_OK;
            case SQLITE_CREATE_VIEW: case SQLITE_CREATE_TEMP_VIEW:
                db.NoteCreation("view", first, schema);
                return SQLITE_OK;
            case SQLITE_CREATE_INDEX: case SQLITE_CREATE_TEMP_INDEX: case SQLITE_CREATE_TEMP_TRIGGER:
            case SQLITE_CREATE_TRIGGER: case SQLITE_DELETE: case SQLITE_DROP_INDEX:
            case SQLITE_DROP_TABLE: case SQLITE_DROP_TEMP_INDEX: case SQLITE_DROP_TEMP_TABLE:
            case SQLITE_DROP_TEMP_TRIGGER: case SQLITE_DROP_TEMP_VIEW: case SQLITE_DROP_TRIGGER:
            case SQLITE_DROP_VIEW: case SQLITE_INSERT: case SQLITE_READ: case SQLITE_SELECT:
            case SQLITE_TRANSACTION: case SQLITE_UPDATE: case SQLITE_ALTER_TABLE: case SQLITE_REINDEX:
            case SQLITE_ANALYZE: case SQLITE_SAVEPOINT: case SQLITE_RECURSIVE:
                return SQLITE_OK;
            case SQLITE_FUNCTION:
                return IsHarmlessFunction(second) ? SQLITE_OK : SQLITE_DENY;
            case SQLITE_CREATE_VTABLE:
                if (!IsHarmlessModule(second))
                    return SQLITE_DENY;
                db.NoteCreation("virtual table", first, schema);
                return SQLITE_OK;
            case SQLITE_DROP_VTABLE:
                return IsHarmlessModule(second) ? SQLITE_OK : SQLITE_DENY;
            case SQLITE_PRAGMA:
            {
                if (db.OperatorPragma() && sqlite3_stricmp(first, db.OperatorPragma()) == 0)
                    return SQLITE_OK;
                if (IsHarmlessPragma(first) || (!second && IsReadOnlyPragma(first)))
                    return SQLITE_OK;
                if (!second || !IsReadOnlyPragma(first))
                    return SQLITE_DENY;
                if (IsSafePragmaValue(first, second))
                    return SQLITE_OK;
                // Modules set these at load for speed, with the rest of
                // their set-up after: it does nothing, as a PRAGMA SQLite
                // does not know, and they go on.
                if (IsOneOf(first, {"journal_mode", "synchronous"}))
                {
                    db.NoteSkippedPragma(first, second);
                    return SQLITE_IGNORE;
                }
                return SQLITE_DENY;
            }
            case SQLITE_ATTACH:
                return first && !*first && db.IsStepping() ? SQLITE_OK : SQLITE_DENY;
            default:
                return SQLITE_DENY;
            }
        }
    }

    namespace
    {
        class Finalised
        {
        public:
            Finalised(database& db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
            ~Finalised() { m_db.Finalize(m_stmt); }

            Finalised(const Finalised&) = delete;
            Finalised& operator=(const Finalised&) = delete;

        private:
            database& m_db;
            sqlite3_stmt* m_stmt;
        };

        bool IsWordCharacter(char c)
        {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                   static_cast<unsigned char>(c) >= 0x80;
        }

        // Past the keyword, when it is the first word of the text past blanks
        // and comments; else nullptr.
        const char* AfterKeyword(const char* sql, const char* keyword)
        {
            const char* p = sql ? sql : "";
            for (;;)
            {
                while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
                    ++p;
                if (p[0] == '-' && p[1] == '-')
                {
                    while (*p && *p != '\n')
                        ++p;
                }
                else if (p[0] == '/' && p[1] == '*')
                {
                    const char* end = std::strstr(p + 2, "*/");
                    p = end ? end + 2 : p + std::strlen(p);
                }
                else
                    break;
            }
            const size_t length = std::strlen(keyword);
            if (sqlite3_strnicmp(p, keyword, static_cast<int>(length)) != 0 || IsWordCharacter(p[length]))
                return nullptr;
            return p + length;
        }

        // Whether the statement's first word, past blanks and comments, is
        // keyword.
        bool BeginsWith(const char* sql, const char* keyword)
        {
            return AfterKeyword(sql, keyword) != nullptr;
        }

        bool IsTransactionControl(sqlite3_stmt* stmt)
        {
            const char* sql = sqlite3_sql(stmt);
            for (const char* keyword : {"BEGIN", "COMMIT", "END", "ROLLBACK", "SAVEPOINT", "RELEASE"})
            {
                if (BeginsWith(sql, keyword))
                    return true;
            }
            return false;
        }

        // ROLLBACK [TRANSACTION], not the ROLLBACK TO of a savepoint.
        bool IsPlainRollback(sqlite3_stmt* stmt)
        {
            const char* rest = AfterKeyword(sqlite3_sql(stmt), "ROLLBACK");
            if (!rest)
                return false;
            if (const char* after = AfterKeyword(rest, "TRANSACTION"))
                rest = after;
            return !AfterKeyword(rest, "TO");
        }

        // The failures after which SQLite may or may not have rolled the
        // transaction back itself, and advises a ROLLBACK. Busy is one, but
        // a busy statement leaves the transaction open as it was, and the
        // script may go on or retry.
        bool LeavesTransactionUncertain(int rc)
        {
            const int primary = rc & 0xFF;
            return primary == SQLITE_FULL || primary == SQLITE_IOERR || primary == SQLITE_NOMEM;
        }

        std::string RowsChanged(int64_t rows)
        {
            return std::to_string(rows) + (rows == 1 ? " row" : " rows") + " changed";
        }

        // A failed statement that was to commit the open transaction: then
        // nothing will finish it. A RELEASE fails with SQLITE_ERROR only for
        // a savepoint that does not exist, without trying to commit.
        bool FailedToCommit(sqlite3_stmt* stmt, int rc)
        {
            const char* sql = sqlite3_sql(stmt);
            return BeginsWith(sql, "COMMIT") || BeginsWith(sql, "END") ||
                   (BeginsWith(sql, "RELEASE") && (rc & 0xFF) != SQLITE_ERROR);
        }
    }

    database::database(const std::string& fileName)
    {
        const int rc = sqlite3_open_v2(fileName.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK)
        {
            // SQLite hands out a handle even when opening fails.
            sqlite3_close(m_db);
            m_db = nullptr;
            throw database_error("can't connect database");
        }
        // What SQLite advises for SQL from untrusted hands: no writable schema
        // or switched-off journal, no extensions, no tokenizer given as a
        // pointer (a bound text would still pass), and the authoriser. The
        // schema stays trusted, as SQLite has it by default: indexes, CHECKs,
        // views and triggers on JSON functions or full-text tables are common
        // in files written by other programs, and no function this
        // connection knows does harm there (the server registers none).
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 1, nullptr);
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
        // Except these, which hand out or parse native data. The authoriser
        // refuses them in a statement but does not see what the schema runs
        // (a DEFAULT, a CHECK, a generated column, an index, a view or a
        // trigger). Replaced on this connection, they run nowhere, and being
        // direct-only, the schema may not even name them.
        const std::pair<const char*, int> refused[] = {
            {"fts3_tokenizer", 1}, {"fts3_tokenizer", 2}, {"rtreenode", 2}, {"rtreedepth", 1}};
        for (const auto& [name, arguments] : refused)
        {
            sqlite3_create_function_v2(m_db, name, arguments, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, &Refuse,
                nullptr, nullptr, nullptr);
        }
        sqlite3_set_authorizer(m_db, &Authorise, this);
        sqlite3_trace_v2(m_db, SQLITE_TRACE_STMT, &database::StatementStarting, this);
        // Without it any outside reader (a backup, an operator's sqlite3)
        // makes every write fail at once.
        SetBusyTimeout(DefaultBusyTimeout);
    }

    database::~database()
    {
        // The _v2 close waits for statements still alive instead of failing.
        sqlite3_close_v2(m_db);
    }

    void database::Run(const char* sql)
    {
        std::string message;
        if (RunText(sql, message) != SQLITE_OK)
            throw database_error(message);
    }

    int database::Execute(const char* sql)
    {
        std::string message;
        return RunText(sql, message);
    }

    int database::Execute(const char* sql, std::string& message)
    {
        return RunText(sql, message);
    }

    int database::RunText(const char* sql, std::string& message)
    {
        // Whether the transaction open now was begun by this text.
        bool begunHere = false;
        const char* rest = sql;
        while (rest && *rest)
        {
            sqlite3_stmt* stmt = nullptr;
            const int prepared = PrepareOne(rest, &stmt, &rest);
            const Finalised finalised(*this, stmt);
            const bool wasOpen = !sqlite3_get_autocommit(m_db);
            if (prepared != SQLITE_OK)
            {
                message = ErrorMessage();
                AfterStatement(wasOpen, begunHere, nullptr, prepared, message);
                return prepared;
            }
            if (!stmt)
                continue;  // blanks or a comment
            try
            {
                if (!MayRun(stmt))
                    continue;
            }
            catch (const database_error& e)
            {
                message = e.what();
                AfterStatement(wasOpen, begunHere, nullptr, SQLITE_ERROR, message);
                return SQLITE_ERROR;
            }
            int rc;
            while ((rc = StepOnce(stmt)) == SQLITE_ROW)
            {
            }
            if (rc != SQLITE_DONE)
            {
                message = ErrorMessage();
                AfterStatement(wasOpen, begunHere, stmt, rc, message);
                return rc;
            }
            AfterStatement(wasOpen, begunHere, stmt, rc, "");
            if (sqlite3_get_autocommit(m_db))
                begunHere = false;
            else if (!wasOpen)
                begunHere = true;
        }
        return SQLITE_OK;
    }

    int database::PrepareOne(const char* sql, sqlite3_stmt** stmt, const char** tail)
    {
        m_refusal.clear();
        m_creation.reset();
        const int rc = sqlite3_prepare_v2(m_db, sql, -1, stmt, tail);
        std::optional<Creation> creation = std::move(m_creation);
        m_creation.reset();
        if (rc != SQLITE_OK || !*stmt || !creation)
            return rc;
        // Checked again before each step: the other schema may change
        // meanwhile.
        m_creations[*stmt] = *creation;
        if (std::string refusal = ShadowRefusal(*creation); !refusal.empty())
        {
            Finalize(*stmt);
            *stmt = nullptr;
            m_refusal = std::move(refusal);
            return SQLITE_ERROR;
        }
        return rc;
    }

    int database::Finalize(sqlite3_stmt* stmt)
    {
        if (!stmt)
            return SQLITE_OK;
        m_creations.erase(stmt);
        return sqlite3_finalize(stmt);
    }

    int database::Step(sqlite3_stmt* stmt)
    {
        if (!stmt)
            throw database_error(sqlite3_errstr(SQLITE_MISUSE));
        const bool wasOpen = !sqlite3_get_autocommit(m_db);
        if (!sqlite3_stmt_busy(stmt))
        {
            try
            {
                if (!MayRun(stmt))
                    return SQLITE_DONE;
            }
            catch (const database_error& e)
            {
                AfterStatement(wasOpen, false, nullptr, SQLITE_ERROR, e.what());
                throw;
            }
        }
        const int rc = StepOnce(stmt);
        if (rc == SQLITE_ROW)
            return rc;
        if (rc == SQLITE_DONE)
        {
            AfterStatement(wasOpen, false, stmt, rc, "");
            return rc;
        }
        const std::string message = ErrorMessage();
        sqlite3_reset(stmt);
        AfterStatement(wasOpen, !wasOpen, stmt, rc, message);
        throw database_error(message);
    }

    int database::StepOnce(sqlite3_stmt* stmt)
    {
        m_refusal.clear();
        const sqlite3_int64 before = sqlite3_total_changes64(m_db);
        ++m_stepping;
        const int rc = sqlite3_step(stmt);
        --m_stepping;
        // Counted while the transaction stays open: what its rollback would
        // undo of each caller's work. A failed statement changed nothing.
        if (m_caller && (rc == SQLITE_ROW || rc == SQLITE_DONE) && !sqlite3_get_autocommit(m_db))
        {
            const sqlite3_int64 changed = sqlite3_total_changes64(m_db) - before;
            if (changed > 0 || !sqlite3_stmt_readonly(stmt))
                m_changes[m_caller] += changed;
        }
        return rc;
    }

    bool database::MayRun(sqlite3_stmt* stmt)
    {
        if (!PassesStranding(stmt) || IsOwedRollback(stmt))
            return false;
        if (std::string refusal = Refusal(stmt); !refusal.empty())
            throw database_error(refusal);
        return true;
    }

    std::string database::Refusal(sqlite3_stmt* stmt)
    {
        const auto creation = m_creations.find(stmt);
        return creation == m_creations.end() ? std::string() : ShadowRefusal(creation->second);
    }

    std::string database::ShadowRefusal(const Creation& creation)
    {
        // SQLite looks a name up in TEMP first, so one there hides the
        // table of server.db from every module: their writes would go to a
        // table that is gone at the next start.
        const std::string sql = std::string("SELECT type FROM ") + (creation.temp ? "main" : "temp") +
                                ".sqlite_master WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE";
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &check, nullptr) != SQLITE_OK)
        {
            sqlite3_finalize(check);
            return "";
        }
        sqlite3_bind_text(check, 1, creation.name.c_str(), -1, SQLITE_TRANSIENT);
        std::string refusal;
        if (sqlite3_step(check) == SQLITE_ROW)
        {
            const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
            const std::string other = type ? type : "table";
            refusal = creation.temp
                          ? "cannot create TEMP " + creation.kind + " " + creation.name + ": server.db has a " +
                                other + " of that name, which it would hide from every module"
                          : "cannot create " + creation.kind + " " + creation.name + ": a TEMP " + other +
                                " of that name would hide it from every module";
        }
        sqlite3_finalize(check);
        return refusal;
    }

    bool database::IsOwedRollback(sqlite3_stmt* stmt)
    {
        const auto owed = m_rolledBack.find(m_caller);
        if (owed == m_rolledBack.end() || (sqlite3_stmt_readonly(stmt) && !IsTransactionControl(stmt)))
            return false;
        // Used up by anything but a read: a ROLLBACK after a write of the
        // script's own would claim to have undone that write.
        m_rolledBack.erase(owed);
        return IsPlainRollback(stmt) && (sqlite3_get_autocommit(m_db) || m_transactionOwner != m_caller);
    }

    bool database::PassesStranding(sqlite3_stmt* stmt)
    {
        const auto found = m_stranded.find(m_caller);
        if (found == m_stranded.end())
            return true;
        const Stranding stranding = found->second;
        const char* sql = sqlite3_sql(stmt);
        if (IsPlainRollback(stmt))
        {
            m_stranded.erase(found);
            if (!stranding.committed)
                return false;
            throw database_error("cannot roll back: " + stranding.why);
        }
        if (BeginsWith(sql, "COMMIT") || BeginsWith(sql, "END"))
        {
            m_stranded.erase(found);
            throw database_error("cannot commit: " + stranding.why);
        }
        if (BeginsWith(sql, "BEGIN") || BeginsWith(sql, "SAVEPOINT"))
        {
            m_stranded.erase(found);
            return true;
        }
        // Run on its own, it would be committed at once, though the script
        // means it to be part of a transaction it can still undo.
        throw database_error(stranding.why + "; its statements fail until it ends that transaction or begins another");
    }

    void database::AfterStatement(bool wasOpen, bool begunHere, sqlite3_stmt* stmt, int rc, const std::string& message)
    {
        const bool open = !sqlite3_get_autocommit(m_db);
        const void* owner = m_transactionOwner ? m_transactionOwner : m_caller;
        const bool failed = rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW;
        const bool ownStatement = owner == m_caller;
        if (!failed)
        {
            // Another script's COMMIT, END, RELEASE or ROLLBACK ended it.
            if (wasOpen && !open && stmt && !ownStatement)
            {
                const bool rolledBack = IsPlainRollback(stmt);
                Strand(owner, std::string("the transaction this script began was ") +
                           (rolledBack ? "rolled back" : "committed") + " by " + NameOf(m_caller),
                       !rolledBack);
            }
            return;
        }
        if (!wasOpen && !open)
            return;
        const std::string after = (ownStatement ? std::string("its") : NameOf(m_caller) + "'s") + " statement failed: " +
                                  message;
        // Ended by the statement's own failure, or by the script's attempt to
        // end it: it knows, and its ROLLBACK afterwards does nothing.
        const bool endedByOwner = begunHere || (ownStatement && stmt && FailedToCommit(stmt, rc));
        if (!open)
        {
            // SQLite rolled it back itself.
            const std::string undone = UndoneBesides(owner);
            if (endedByOwner)
                m_rolledBack.insert(owner);
            else
                Strand(owner, "the transaction this script began was rolled back after " + after, false);
            NoteTransaction();
            if (m_warn && (!endedByOwner || !undone.empty()))
                m_warn("SQLite rolled back the database transaction that " + NameOf(owner) + " began, after " + after +
                       undone);
            return;
        }
        if (endedByOwner || (stmt && FailedToCommit(stmt, rc)))
        {
            // Left open, nothing would finish it: the script that tried to
            // commit it has its error, and no object of its own to retry with.
            if (!endedByOwner)
                Strand(owner, "the transaction this script began was rolled back after " + after, false);
            RollBack(owner, "began, after " + after, false);
            if (endedByOwner)
                m_rolledBack.insert(owner);
        }
        else if (LeavesTransactionUncertain(rc))
        {
            Strand(owner, "the transaction this script began was rolled back after " + after, false);
            RollBack(owner, "began, after " + after, true);
        }
    }

    void database::RollBack(const void* owner, const std::string& how, bool alwaysLog)
    {
        const std::string undone = UndoneBesides(owner);
        if (!sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        NoteTransaction();
        if (m_warn && (alwaysLog || !undone.empty()))
            m_warn("Rolled back the database transaction that " + NameOf(owner) + " " + how + undone);
    }

    void database::Strand(const void* owner, const std::string& why, bool committed)
    {
        if (!owner)
            return;
        m_rolledBack.erase(owner);
        m_stranded[owner] = {why, committed, owner == m_transactionOwner ? m_transactionCallback : 0};
    }

    std::string database::UndoneBesides(const void* owner) const
    {
        std::vector<std::string> others;
        for (const auto& [caller, rows] : m_changes)
        {
            if (caller && caller != owner)
                others.push_back(NameOf(caller) + " (" + RowsChanged(rows) + ")");
        }
        if (others.empty())
            return "";
        std::sort(others.begin(), others.end());
        std::string text = "; it also undid the statements of ";
        for (size_t i = 0; i < others.size(); ++i)
        {
            if (i > 0)
                text += i + 1 == others.size() ? " and " : ", ";
            text += others[i];
        }
        return text;
    }

    std::string database::NameOf(const void* caller) const
    {
        const auto name = m_names.find(caller);
        return name != m_names.end() ? name->second : std::string("a script");
    }

    const void* database::CurrentScript() const
    {
        if (m_caller || m_callbacks.empty())
            return m_caller;
        return m_callbacks.back().caller;
    }

    void database::NoteSkippedPragma(const char* name, const char* value)
    {
        const void* script = CurrentScript();
        std::string key = name;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!m_warnedPragmas.emplace(script, key).second || !m_warn)
            return;
        m_warn("Did not run " + NameOf(script) + "'s PRAGMA " + name + " = " + value +
               ": it can leave server.db corrupt after a crash");
    }

    void database::NoteCreation(const char* kind, const char* name, const char* schema)
    {
        if (name)
            m_creation = Creation{kind, name, schema && sqlite3_stricmp(schema, "temp") == 0};
    }

    void database::SetBusyTimeout(int milliseconds)
    {
        sqlite3_busy_timeout(m_db, milliseconds);
    }

    std::string database::SetPragma(const char* name, const std::string& value)
    {
        // The authoriser lets this one PRAGMA be set until the call ends.
        m_operatorPragma = name;
        struct Allowed
        {
            const char*& pragma;
            ~Allowed() { pragma = nullptr; }
        } allowed{m_operatorPragma};
        const std::string sql = std::string("PRAGMA ") + name + " = " + value;
        sqlite3_stmt* stmt = nullptr;
        const int prepared = PrepareOne(sql.c_str(), &stmt, nullptr);
        const Finalised finalised(*this, stmt);
        if (prepared != SQLITE_OK)
            throw database_error(ErrorMessage());
        if (Step(stmt) != SQLITE_ROW)
            return "";
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        return text ? text : "";
    }

    int database::StatementStarting(unsigned, void* self, void*, void*)
    {
        static_cast<database*>(self)->NoteTransaction();
        return 0;
    }

    void database::NoteTransaction()
    {
        if (sqlite3_get_autocommit(m_db))
        {
            m_transactionOwner = nullptr;
            m_transactionCallback = 0;
            m_changes.clear();
        }
        else if (!m_transactionOwner && m_caller)
        {
            m_transactionOwner = m_caller;
            m_transactionCallback = 0;
            for (auto call = m_callbacks.rbegin(); call != m_callbacks.rend(); ++call)
            {
                if (call->caller == m_caller)
                {
                    m_transactionCallback = call->serial;
                    break;
                }
            }
        }
    }

    const void* database::EnterCall(const void* caller)
    {
        const void* outer = m_caller;
        m_caller = caller;
        return outer;
    }

    void database::LeaveCall(const void* outer)
    {
        NoteTransaction();
        m_caller = outer;
    }

    bool database::RollBackTransactionOf(const void* owner)
    {
        NoteTransaction();
        if (!owner || owner != m_transactionOwner || sqlite3_get_autocommit(m_db))
            return false;
        RollBack(owner, "left open", true);
        m_rolledBack.insert(owner);
        return sqlite3_get_autocommit(m_db);
    }

    void database::NameCaller(const void* caller, const std::string& name)
    {
        m_names[caller] = name;
    }

    void database::ForgetCaller(const void* caller)
    {
        m_names.erase(caller);
        m_rolledBack.erase(caller);
        m_stranded.erase(caller);
        m_changes.erase(caller);
        for (auto it = m_warnedPragmas.begin(); it != m_warnedPragmas.end();)
            it = it->first == caller ? m_warnedPragmas.erase(it) : std::next(it);
    }

    void database::EnterCallback(const void* caller)
    {
        m_callbacks.push_back({caller, m_nextCallback++});
    }

    bool database::LeaveCallback(bool failed)
    {
        if (m_callbacks.empty())
            return false;
        const Callback call = m_callbacks.back();
        m_callbacks.pop_back();
        NoteTransaction();
        if (!failed)
            return false;
        // The call that began a transaction, and saw it end under it, failed:
        // the script's code after that never ran, and its next calls start
        // afresh.
        const auto stranded = m_stranded.find(call.caller);
        if (stranded != m_stranded.end() && stranded->second.callback == call.serial)
        {
            m_stranded.erase(stranded);
            m_rolledBack.insert(call.caller);
        }
        if (sqlite3_get_autocommit(m_db) || m_transactionOwner != call.caller || m_transactionCallback != call.serial)
            return false;
        RollBack(call.caller, "left open in a call that failed", true);
        m_rolledBack.insert(call.caller);
        return true;
    }

    std::string database::ErrorMessage() const
    {
        return m_refusal.empty() ? std::string(sqlite3_errmsg(m_db)) : m_refusal;
    }

    statement::statement(database& db) : m_db(db) {}

    statement::statement(database& db, const char* sql) : m_db(db)
    {
        Prepare(sql);
    }

    statement::~statement()
    {
        m_db.Finalize(m_stmt);
    }

    void statement::Prepare(const char* sql)
    {
        Finish();
        const char* tail = nullptr;
        // The _v2 call: a statement from the legacy call fails for good once
        // any script changes the schema, and its step errors carry no message.
        if (m_db.PrepareOne(sql, &m_stmt, &tail) != SQLITE_OK)
        {
            m_db.Finalize(m_stmt);
            m_stmt = nullptr;
            throw database_error(m_db.ErrorMessage());
        }
        m_tail = tail ? tail : "";
    }

    void statement::Finish()
    {
        if (!m_stmt)
            return;
        sqlite3_stmt* stmt = m_stmt;
        m_stmt = nullptr;
        m_tail.clear();
        const int rc = m_db.Finalize(stmt);
        if (rc != SQLITE_OK)
            throw database_error(m_db.ErrorMessage());
    }

    int statement::BindByName(const char* name, const char* text)
    {
        // SQLite's name lookup does not accept an empty statement.
        if (!m_stmt)
            return SQLITE_MISUSE;
        const int index = sqlite3_bind_parameter_index(m_stmt, name);
        return sqlite3_bind_text(m_stmt, index, text, -1, SQLITE_TRANSIENT);
    }

    void statement::Reset()
    {
        // Its result repeats the last step's failure, which was reported then.
        sqlite3_reset(m_stmt);
    }

    int query::Step()
    {
        return m_db.Step(m_stmt);
    }

    int query::ColumnCount() const
    {
        return m_stmt ? sqlite3_column_count(m_stmt) : 0;
    }

    transaction::transaction(database& db, bool immediate) : m_db(&db)
    {
        db.Execute(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    }

    int transaction::Commit()
    {
        return Finish("COMMIT");
    }

    int transaction::Rollback()
    {
        return Finish("ROLLBACK");
    }

    int transaction::Finish(const char* sql)
    {
        database* db = m_db;
        if (!db)
            throw database_error("transaction already finished");
        m_db = nullptr;
        db->Run(sql);
        return 0;
    }
}
