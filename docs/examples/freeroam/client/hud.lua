-- Runs in the game client, not on the server: the server only sends this
-- file and relays the module's messages. It uses nothing of the client's
-- own script library but the Network messages it shares with the server.
Network:Subscribe("Freeroam.Welcome", function(value)
    print("Welcome back: this is visit " .. tostring(value.joins))
    Network:Send("Freeroam.Ready", { version = 1 })
end)
