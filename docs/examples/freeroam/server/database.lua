-- Join counts, kept in the server's shared database. Every module uses the
-- same connection, so the table's name begins with the module's.
SQL:Execute([[
    CREATE TABLE IF NOT EXISTS freeroam_joins (
        steam_id TEXT PRIMARY KEY,
        name TEXT NOT NULL,
        joins INTEGER NOT NULL,
        last_seen INTEGER
    )
]])

-- Counts one more join and returns the total. The platform id only tells
-- players apart here: it is whatever the client claims, so nothing is
-- granted by it.
function Freeroam.CountJoin(player)
    local id = player:GetSteamId().id
    local transaction = SQL:Transaction()

    -- Whatever fails in between (a bug, or the file locked by another
    -- program) must not leave the transaction open: until it ends, every
    -- other module's writes go into it too. Roll back, then raise the error
    -- as it was. (Should the server have rolled back already, this Rollback
    -- succeeds quietly.)
    local ok, err = pcall(function()
        local insert = SQL:Command("INSERT OR IGNORE INTO freeroam_joins (steam_id, name, joins) VALUES (?, ?, 0)")
        insert:Bind(1, id)
        insert:Bind(2, player:GetName())
        insert:Execute()

        local update = SQL:Command("UPDATE freeroam_joins SET joins = joins + 1, name = :name WHERE steam_id = :id")
        update:Bind(":name", player:GetName())
        update:Bind(":id", id)
        update:Execute()
    end)
    if not ok then
        transaction:Rollback()
        error(err, 0)
    end

    transaction:Commit()
    return Freeroam.GetJoins(player)
end

function Freeroam.GetJoins(player)
    local query = SQL:Query("SELECT joins FROM freeroam_joins WHERE steam_id = ?")
    query:Bind(1, player:GetSteamId().id)
    local rows = query:Execute()
    -- Every value comes back as a string; a missing row is an empty table.
    return rows[1] and tonumber(rows[1].joins) or 0
end

function Freeroam.TopVisitors(count)
    local query = SQL:Query("SELECT name, joins FROM freeroam_joins ORDER BY joins DESC, name LIMIT ?")
    query:Bind(1, count)
    return query:Execute()
end

function Freeroam.SaveLastSeen(player)
    local update = SQL:Command("UPDATE freeroam_joins SET last_seen = ? WHERE steam_id = ?")
    update:Bind(1, os.time())
    update:Bind(2, player:GetSteamId().id)
    update:Execute()
end
