Events:Subscribe("PlayerJoin", function(args)
    local player = args.player
    local joins = Freeroam.CountJoin(player)
    Chat:Broadcast(string.format("%s joined the server (visit %d)", player:GetName(), joins),
        Freeroam.colors.join)
    -- A position set here would not last: the player is not alive yet, and
    -- its first spawn moves it. The PlayerSpawn handler places it.
end)

-- A player starts dead; its first update from the game, and the first after
-- every death, fires PlayerSpawn. Returning false keeps the server from
-- moving it to config.lua's spawn position after this handler.
Events:Subscribe("PlayerSpawn", function(args)
    args.player:SetPosition(Freeroam.spawn)
    Freeroam.Reply(args.player, "Welcome, " .. args.player:GetName() .. ". Type /help for the commands.")
    return false
end)

Events:Subscribe("PlayerDeath", function(args)
    if args.killer then
        Chat:Broadcast(args.killer:GetName() .. " killed " .. args.player:GetName(), Freeroam.colors.info)
    end
end)

Events:Subscribe("PlayerQuit", function(args)
    Freeroam.SaveLastSeen(args.player)
    local id = args.player:GetId()
    Freeroam.RemoveIfValid(Freeroam.vehicles[id])
    Freeroam.vehicles[id] = nil
    Freeroam.EndRace(id)
    Chat:Broadcast(args.player:GetName() .. " left the server", Freeroam.colors.join)
end)
