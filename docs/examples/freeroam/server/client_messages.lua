-- The client side of this module (client/hud.lua) reports when it has loaded
-- this module's files; the server then sends it its welcome data.
Events:Subscribe("ClientModuleLoad", function(args)
    Network:Send(args.player, "Freeroam.Welcome", {
        joins = Freeroam.GetJoins(args.player),
        spawn = Freeroam.spawn,
    })
end)

-- Values from clients are whatever the client sent: check them.
Network:Subscribe("Freeroam.Ready", function(value, player)
    if type(value) == "table" and type(value.version) == "number" then
        print(player:GetName() .. "'s client is ready (version " .. value.version .. ")")
    end
end)
