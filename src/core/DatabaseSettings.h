#pragma once

namespace sqlite3pp
{
    class database;
}

namespace vesk
{
    class ConfigManager;

    // The operator's settings of server.db from the Database section of
    // config.lua: the busy timeout and the PRAGMAs that scripts may only read.
    // A value that cannot be used is logged and leaves the database as it was.
    void ApplyDatabaseSettings(ConfigManager& config, sqlite3pp::database& db);

    // The schema is not trusted: a file whose schema makes SQLite run a
    // function that is not innocuous where it reads the schema (a CHECK or an
    // index on JSON functions, written before or by another program) cannot
    // be used at all. Logs it as an error so the operator can mend the file;
    // false then.
    bool CheckDatabaseSchema(sqlite3pp::database& db);
}
