#include "api/Api.h"

#include "scripting/StackRoom.h"
#include "shared/Database.h"

#include <luabind/adopt_policy.hpp>
#include <luabind/get_main_thread.hpp>
#include <luabind/luabind.hpp>
#include <luabind/object.hpp>
#include <luabind/std_shared_ptr_converter.hpp>
#include <lua.hpp>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

using sqlite3pp::database;
using sqlite3pp::statement;

namespace vesk::api
{
    namespace
    {
        // The script's Lua state is the connection's caller for the length of
        // the call, however it ends: a transaction begun now is its own.
        class ScriptCall
        {
        public:
            ScriptCall(database& db, lua_State* L) : m_db(db), m_outer(db.EnterCall(luabind::get_main_thread(L))) {}
            ~ScriptCall() { m_db.LeaveCall(m_outer); }

            ScriptCall(const ScriptCall&) = delete;
            ScriptCall& operator=(const ScriptCall&) = delete;

        private:
            database& m_db;
            const void* m_outer;
        };

        void Execute(database& db, lua_State* L, const std::string& sql)
        {
            const ScriptCall call(db, L);
            try
            {
                db.Run(sql.c_str());
            }
            catch (const sqlite3pp::database_error& e)
            {
                throw std::runtime_error(std::string("Error when executing SQL: ") + e.what());
            }
        }

        // No script object holds a statement active, however its steps end:
        // an active statement holds the shared write transaction (no other
        // module's COMMIT succeeds, no autocommit write reaches the disk),
        // and a statement must be reset before it can be bound again.
        class ResetWhenDone
        {
        public:
            explicit ResetWhenDone(statement& s) : m_statement(s) {}
            ~ResetWhenDone() { m_statement.Reset(); }

            ResetWhenDone(const ResetWhenDone&) = delete;
            ResetWhenDone& operator=(const ResetWhenDone&) = delete;

        private:
            statement& m_statement;
        };

        // Statements and transactions keep the connection alive: the server
        // and the Lua states holding them go away in no fixed order.
        struct SharedConnection
        {
            std::shared_ptr<database> connection;
        };

        class Command : private SharedConnection, public sqlite3pp::command
        {
        public:
            Command(database& db, const std::string& sql)
                : SharedConnection{db.shared_from_this()}, sqlite3pp::command(db, sql.c_str())
            {
            }

            // Steps once, then resets: a later call runs it anew with the
            // values bound then. A statement that yields a row is refused
            // after that step, which has done whatever the statement changes
            // (an INSERT ... RETURNING has inserted).
            void Execute(lua_State* L)
            {
                if (!m_stmt)
                    return;  // a text without a statement has nothing to do
                const ScriptCall call(m_db, L);
                const ResetWhenDone reset(*this);
                int rc;
                try
                {
                    rc = m_db.Step(m_stmt);
                }
                catch (const sqlite3pp::database_error& e)
                {
                    throw std::runtime_error(std::string("Error when executing SQL command: ") + e.what());
                }
                if (rc == SQLITE_ROW)
                    throw std::runtime_error(std::string("Error when executing SQL command: ") + sqlite3_errstr(rc));
            }
        };

        // One result row: a text per column, absent for NULL.
        struct Rows
        {
            std::vector<std::string> names;
            std::vector<std::vector<std::pair<bool, std::string>>> values;
        };

        // Runs under lua_pcall: an allocation failure must not unwind the
        // C++ frames of the binding layer.
        int PushRows(lua_State* L)
        {
            const Rows& rows = *static_cast<const Rows*>(lua_touserdata(L, 1));
            lua_createtable(L, static_cast<int>(rows.values.size()), 0);
            for (size_t r = 0; r < rows.values.size(); ++r)
            {
                lua_createtable(L, 0, static_cast<int>(rows.names.size()));
                for (size_t c = 0; c < rows.names.size(); ++c)
                {
                    const auto& value = rows.values[r][c];
                    if (value.first)
                        lua_pushlstring(L, value.second.data(), value.second.size());
                    else
                        lua_pushnil(L);
                    // A later column of the same name wins, a later NULL included.
                    lua_setfield(L, -2, rows.names[c].c_str());
                }
                lua_rawseti(L, -2, static_cast<int>(r + 1));
            }
            return 1;
        }

        class Query : private SharedConnection, public sqlite3pp::query
        {
        public:
            Query(database& db, const std::string& sql)
                : SharedConnection{db.shared_from_this()}, sqlite3pp::query(db, sql.c_str())
            {
            }

            // Every row as a table of column name to text; numbers come back
            // as their decimal text and NULL columns are absent.
            luabind::object Execute(lua_State* L)
            {
                Rows rows;
                const int columns = ColumnCount();
                for (int c = 0; c < columns; ++c)
                {
                    const char* name = sqlite3_column_name(m_stmt, c);
                    rows.names.emplace_back(name ? name : "");
                }
                const ScriptCall call(m_db, L);
                const ResetWhenDone reset(*this);
                while (m_stmt && Step() == SQLITE_ROW)
                {
                    auto& row = rows.values.emplace_back();
                    for (int c = 0; c < columns; ++c)
                    {
                        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, c));
                        // Text up to its first zero byte, as Lua would take it.
                        row.emplace_back(text != nullptr, text ? text : "");
                    }
                }

                lua_pushcfunction(L, &PushRows);
                lua_pushlightuserdata(L, &rows);
                if (lua_pcall(L, 1, 1, 0) != LUA_OK)
                    throw luabind::error(L);
                luabind::object result(luabind::from_stack(L, -1));
                lua_pop(L, 1);
                return result;
            }
        };

        // A script's transaction. Begun while another is open (another
        // module's, in whose event the script runs, say), it joins that one,
        // and its Commit or Rollback ends it. Any other BEGIN that fails (the
        // file locked past the busy timeout) raises: the script's statements
        // would otherwise be committed one by one while it believes them in a
        // transaction. Collecting one unfinished does nothing: the script may
        // well finish it with COMMIT; the module's unload rolls back what it
        // leaves open.
        class Transaction
        {
        public:
            Transaction(database& db, lua_State* L, bool immediate) : m_db(db.shared_from_this())
            {
                const ScriptCall call(db, L);
                std::string message;
                if (db.Execute(immediate ? "BEGIN IMMEDIATE" : "BEGIN", message) != SQLITE_OK &&
                    sqlite3_get_autocommit(db.Handle()))
                    throw std::runtime_error("Error when executing SQL: " + message);
            }

            Transaction(const Transaction&) = delete;
            Transaction& operator=(const Transaction&) = delete;

            int Commit(lua_State* L) { return Finish(L, "COMMIT"); }
            int Rollback(lua_State* L) { return Finish(L, "ROLLBACK"); }

        private:
            int Finish(lua_State* L, const char* sql)
            {
                // Finished before anything runs, whatever the outcome.
                const std::shared_ptr<database> db = std::move(m_db);
                if (!db)
                    throw sqlite3pp::database_error("transaction already finished");
                const ScriptCall call(*db, L);
                // A COMMIT that fails rolls back, so that no one else's work
                // falls into a transaction nobody will finish.
                db->Run(sql);
                return 0;
            }

            std::shared_ptr<database> m_db;
        };

        [[noreturn]] void ThrowBindError(const statement& s, int rc)
        {
            // An empty statement never reached SQLite, which holds no message for it.
            const std::string message = s.Handle() ? s.Database().ErrorMessage() : sqlite3_errstr(rc);
            throw std::runtime_error("Error when binding SQL parameter: " + message);
        }

        void BindNumber(statement& s, int index, double value)
        {
            const int rc = sqlite3_bind_double(s.Handle(), index, value);
            if (rc != SQLITE_OK)
                ThrowBindError(s, rc);
        }

        void BindText(statement& s, int index, const char* text)
        {
            if (!text)
                throw std::invalid_argument("Cannot bind nil value");
            const int rc = sqlite3_bind_text(s.Handle(), index, text, -1, SQLITE_TRANSIENT);
            if (rc != SQLITE_OK)
                ThrowBindError(s, rc);
        }

        // 0 for a name the statement does not have, which then fails to bind.
        int IndexOf(const statement& s, const char* name)
        {
            if (!name)
                throw std::invalid_argument("Cannot bind nil key");
            return sqlite3_bind_parameter_index(s.Handle(), name);
        }

        void BindNamedNumber(statement& s, const char* name, double value)
        {
            BindNumber(s, IndexOf(s, name), value);
        }

        void BindNamedText(statement& s, const char* name, const char* text)
        {
            BindText(s, IndexOf(s, name), text);
        }

        // Calls the global of that name as it stands now, so a script that
        // replaced the class changes what SQL:Query and SQL:Command give.
        luabind::object CallGlobal(lua_State* L, const char* global, database& db, const std::string& sql)
        {
            lua::CheckRoomForNestedCall();
            luabind::object function = luabind::globals(L)[global];
            function.push(L);
            luabind::object(L, db.shared_from_this()).push(L);
            lua_pushlstring(L, sql.data(), sql.size());
            // The callee's error passes on to the script unchanged.
            if (lua_pcall(L, 2, 1, 0) != LUA_OK)
                throw luabind::error(L);
            luabind::object result(luabind::from_stack(L, -1));
            lua_pop(L, 1);
            return result;
        }

        luabind::object MakeQuery(database& db, lua_State* L, const std::string& sql)
        {
            return CallGlobal(L, "SQLQuery", db, sql);
        }

        luabind::object MakeCommand(database& db, lua_State* L, const std::string& sql)
        {
            return CallGlobal(L, "SQLCommand", db, sql);
        }

        Transaction* Begin(database& db, lua_State* L)
        {
            return new Transaction(db, L, false);
        }

        Transaction* BeginImmediate(database& db, lua_State* L, bool immediate)
        {
            return new Transaction(db, L, immediate);
        }
    }

    void RegisterSql(lua_State* L)
    {
        using namespace luabind;
        module(L)[
            class_<statement>("SQLStatement")
                .def("Bind", &BindNumber)
                .def("Bind", &BindText)
                .def("Bind", &BindNamedNumber)
                .def("Bind", &BindNamedText),
            class_<Command, statement>("SQLCommand")
                .def(constructor<database&, const std::string&>())
                .def("Execute", &Command::Execute),
            class_<Query, statement>("SQLQuery")
                .def(constructor<database&, const std::string&>())
                .def("Execute", &Query::Execute),
            class_<Transaction>("SQLTransaction")
                .def("Commit", &Transaction::Commit)
                .def("Rollback", &Transaction::Rollback),
            class_<database>("SQLDatabase")
                .def("Execute", &Execute)
                .def("Query", &MakeQuery)
                .def("Command", &MakeCommand)
                .def("Transaction", &Begin, adopt(result))
                .def("Transaction", &BeginImmediate, adopt(result))
        ];
    }

    void SetSqlGlobal(lua_State* L, const std::shared_ptr<database>& db)
    {
        luabind::globals(L)["SQL"] = db;
    }
}
