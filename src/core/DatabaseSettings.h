#pragma once

namespace sqlite3pp
{
    class database;
}

namespace vesk
{
    class ConfigManager;

    // The operator's settings of server.db from the Database section of
    // config.lua, the defaults at start-up: the busy timeout and the PRAGMAs
    // whose values scripts may not all set (modules may change the safe ones
    // later). A value that cannot be used is logged and leaves the database
    // as it was.
    void ApplyDatabaseSettings(ConfigManager& config, sqlite3pp::database& db);
}
