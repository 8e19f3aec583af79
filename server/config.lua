-- Server configuration. Each global table below is a section; every key shows
-- its default. A key may also be a function: it is called each time the
-- server reads the key, and its result is used. Numbers must be numbers and
-- texts must be texts: a value of the wrong type, a number outside the
-- key's range, or a function that raises an error falls back to the default
-- with a warning in the log. An error in this file stops the server at
-- start-up.
--
-- The server runs this file once, at start: reloading a module does not read
-- it again. Sections of your own are fine; modules read them with
-- Config:GetValue(section, key).

Server = {
    -- Name and description shown in server browsers and server queries.
    Name = "",
    Description = "",
    -- Players must give this password to join; empty means no password.
    Password = "",
    -- UDP port of the game and of server queries, 0 to 65535 (--bindport
    -- overrides it).
    BindPort = 7777,
    -- Address to listen on; empty means every address (--bindip overrides it).
    BindIP = "",
    -- Most players at once, 1 to 65535 (--maxplayers overrides it).
    MaxPlayers = 5000,
    -- Milliseconds without an answer before a client is dropped.
    Timeout = 10000,
    -- Announce the server to the public server browser. This build has no
    -- browser service: the server is listed nowhere either way, and it
    -- answers server queries either way.
    Announce = true,
    -- Milliseconds between the player update messages sent to each player.
    SyncUpdate = 180,
    -- Lifts the module sandbox (file access outside the module folder, the
    -- base folder's autorun scripts, Console:Run). Leave off unless you trust
    -- every module you run.
    IKnowWhatImDoing = false,
}

-- Milliseconds between the sync messages a client sends in each state.
SyncRates = {
    Vehicle = 75,
    OnFoot = 120,
    Passenger = 1000,
    MountedGun = 250,
    StuntPosition = 350,
}

Streamer = {
    -- Distance within which players receive each other and other entities.
    StreamDistance = 500,
}

-- The default world.
World = {
    -- Time of day in hours, 0 to 24.
    Time = 0.0,
    -- Game hours that pass per real minute; negative runs the clock backwards.
    TimeStep = 1.0,
    -- Clients receive it as a whole number: a fraction is cut off (2.7 arrives
    -- as 2) and a negative value arrives as 0.
    WeatherSeverity = 0.0,
}

Player = {
    -- Where a joining player appears.
    SpawnPosition = Vector3(-6550, 209, -3290),
}

Vehicle = {
    -- Seconds after which a destroyed or an unoccupied vehicle respawns.
    -- Leave them out to never respawn vehicles on these timers.
    -- DeathRespawnTime = 10,
    -- UnoccupiedRespawnTime = 45,
    -- Remove a vehicle instead of respawning it.
    DeathRemove = false,
    UnoccupiedRemove = false,
}

Module = {
    -- Script errors a module may make before it is unloaded...
    MaxErrorCount = 5,
    -- ...where one error is forgiven every this many milliseconds.
    ErrorDecrementTime = 500,
}

-- server.db, the database that modules share: the settings at start-up.
-- Modules may change the journal mode, synchronous mode and cache size to
-- safe values later (never journal OFF or MEMORY, nor synchronous OFF).
Database = {
    -- Milliseconds a write waits for another process that has the file
    -- locked (a backup, an sqlite3 shell), 0 to 10000, before it fails as
    -- busy. The whole server waits meanwhile: keep it short.
    BusyTimeout = 200,
    -- "DELETE", "TRUNCATE", "PERSIST" or "WAL". Leave it out to keep the
    -- file's own mode (DELETE for a new file). In WAL mode outside readers
    -- never hold up the server's writes. See server_readme.txt.
    -- JournalMode = "WAL",
    -- "OFF", "NORMAL", "FULL" or "EXTRA": how carefully a commit waits for
    -- the disk. Below FULL (NORMAL in WAL mode), a power cut may lose or
    -- damage the latest commits.
    Synchronous = "FULL",
    -- Pages of the file kept in memory; a negative number is in KiB.
    CacheSize = -2000,
}
