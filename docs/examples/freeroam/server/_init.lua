-- _init.lua runs before the module's other files, which run in directory
-- order (not alphabetical). Everything the other files share is made here,
-- so none of them depends on another having run first.
Freeroam = {
    -- Where players appear when they come alive. The PlayerSpawn handler
    -- moves them here instead of config.lua's Player.SpawnPosition.
    spawn = Vector3(-6550, 209, -3290),

    -- A line for every player every this many seconds.
    announceEvery = 300,
    announcements = {
        "Type /help for the commands of this server.",
        "Drive a race with /race.",
    },

    -- Entities this module made. They outlive the module, so ModuleUnload
    -- removes them; see cleanup.lua.
    vehicles = {},     -- player id -> the vehicle /vehicle gave that player
    races = {},        -- player id -> { checkpoints, next, timer }
    ready = {},        -- player id -> true once its client said it is ready

    colors = {
        info = Color(255, 200, 0),
        error = Color(255, 80, 80),
        join = Color(120, 220, 120),
    },
}

function Freeroam.Reply(player, text)
    Chat:Send(player, text, Freeroam.colors.info)
end

function Freeroam.Refuse(player, text)
    Chat:Send(player, text, Freeroam.colors.error)
end

-- A vehicle or checkpoint handle stays a Lua value after its entity is
-- gone; only IsValid tells.
function Freeroam.RemoveIfValid(entity)
    if IsValid(entity) then
        entity:Remove()
    end
end
