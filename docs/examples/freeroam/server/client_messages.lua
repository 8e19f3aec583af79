-- The client side of this module (client/hud.lua) reports when it has loaded
-- this module's files; the server then sends it its welcome data.
Events:Subscribe("ClientModuleLoad", function(args)
    Network:Send(args.player, "Freeroam.Welcome", {
        joins = Freeroam.GetJoins(args.player),
        spawn = Freeroam.spawn,
    })
end)

-- Values from clients are whatever the client sent: check them. A client
-- decides how often it sends, so only its first report is logged: a line
-- for each would let any client fill the log.
Network:Subscribe("Freeroam.Ready", function(value, player)
    local id = player:GetId()
    if Freeroam.ready[id] or type(value) ~= "table" or type(value.version) ~= "number" then
        return
    end
    Freeroam.ready[id] = true
    print(player:GetName() .. "'s client is ready (version " .. value.version .. ")")
end)

Events:Subscribe("PlayerQuit", function(args)
    Freeroam.ready[args.player:GetId()] = nil
end)
