#pragma once

#include <memory>

struct lua_State;

namespace sqlite3pp
{
    class database;
}

namespace vesk::api
{
    // Registers SQLStatement, SQLCommand, SQLQuery, SQLTransaction and
    // SQLDatabase, bases first.
    void RegisterSql(lua_State* L);

    // Sets the global SQL. Every statement and transaction a script makes
    // shares the connection, so it stays open while a state still holds one.
    void SetSqlGlobal(lua_State* L, const std::shared_ptr<sqlite3pp::database>& db);
}
