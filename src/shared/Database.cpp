#include "shared/Database.h"

#include <sqlite3.h>

namespace sqlite3pp
{
    namespace
    {
        // Scripts of every module share the connection: none of their
        // statements may open another file, which would reach past the
        // module's folder.
        int RefuseAttach(void*, int action, const char*, const char*, const char*, const char*)
        {
            return action == SQLITE_ATTACH ? SQLITE_DENY : SQLITE_OK;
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
        sqlite3_set_authorizer(m_db, &RefuseAttach, nullptr);
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    }

    database::~database()
    {
        // The _v2 close waits for statements still alive instead of failing.
        sqlite3_close_v2(m_db);
    }

    int database::Execute(const char* sql)
    {
        return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    }

    std::string database::ErrorMessage() const
    {
        return sqlite3_errmsg(m_db);
    }

    statement::statement(database& db) : m_db(db) {}

    statement::statement(database& db, const char* sql) : m_db(db)
    {
        Prepare(sql);
    }

    statement::~statement()
    {
        sqlite3_finalize(m_stmt);
    }

    void statement::Prepare(const char* sql)
    {
        Finish();
        const char* tail = nullptr;
        // The _v2 call: a statement from the legacy call fails for good once
        // any script changes the schema, and its step errors carry no message.
        if (sqlite3_prepare_v2(m_db.Handle(), sql, -1, &m_stmt, &tail) != SQLITE_OK)
        {
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
            throw database_error(m_db.ErrorMessage());
        }
        m_tail = tail ? tail : "";
    }

    void statement::Finish()
    {
        if (!m_stmt)
            return;
        const int rc = sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        m_tail.clear();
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

    int query::Step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            throw database_error(m_db.ErrorMessage());
        return rc;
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
        if (db->Execute(sql) != SQLITE_OK)
            throw database_error(db->ErrorMessage());
        return 0;
    }
}
