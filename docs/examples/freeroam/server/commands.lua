-- Chat commands. A PlayerChat handler that returns false keeps the line from
-- being relayed to everyone; a handler that raises an error lets it through.
local commands = {}

-- The number after the command word, or nil once the player has been told
-- how to use the command.
local function NumberArgument(player, words, low, high, usage)
    local value = tonumber(words[2])
    if not value or value < low or value > high then
        Freeroam.Refuse(player, "Usage: " .. usage)
        return nil
    end
    return value
end

function commands.help(player)
    Freeroam.Reply(player, "/vehicle <model 1-91>, /tp <player>, /weather <0-2>, /time <0-24>, "
        .. "/players, /joins, /race")
end

function commands.vehicle(player, words)
    local model = NumberArgument(player, words, 1, 91, "/vehicle <model id from 1 to 91>")
    if not model then
        return
    end
    local id = player:GetId()
    Freeroam.RemoveIfValid(Freeroam.vehicles[id])
    local angle = player:GetAngle()
    local vehicle = Vehicle.Create({
        model_id = model,
        position = player:GetPosition() + angle * Vector3.Forward * 5,
        angle = angle,
        world = player:GetWorld(),
    })
    Freeroam.vehicles[id] = vehicle
    player:EnterVehicle(vehicle, VehicleSeat.Driver)
    Freeroam.Reply(player, string.format("Here is your %s (vehicle %d)", vehicle:GetName(), vehicle:GetId()))
end

function commands.tp(player, words)
    local name = words[2]
    if not name then
        Freeroam.Refuse(player, "Usage: /tp <part of a player's name>")
        return
    end
    -- Player.Match gives every player whose name holds the text, shortest
    -- name first.
    local target = Player.Match(name)[1]
    if not target or target == player then
        Freeroam.Refuse(player, "No other player matches " .. name)
        return
    end
    player:SetPosition(target:GetPosition() + Vector3(2, 0, 0))
    Freeroam.Reply(player, "Teleported to " .. target:GetName())
end

function commands.weather(player, words)
    local severity = NumberArgument(player, words, 0, 2, "/weather <0 to 2>")
    if severity then
        local world = player:GetWorld() or DefaultWorld
        world:SetWeatherSeverity(severity)
        Chat:Broadcast(player:GetName() .. " set the weather to " .. severity, Freeroam.colors.info)
    end
end

function commands.time(player, words)
    local hour = NumberArgument(player, words, 0, 24, "/time <hour from 0 to 24>")
    if hour then
        local world = player:GetWorld() or DefaultWorld
        world:SetTime(hour)
        Chat:Broadcast(player:GetName() .. " set the time to " .. hour .. ":00", Freeroam.colors.info)
    end
end

function commands.players(player)
    local names = {}
    for online in Server:GetPlayers() do
        names[#names + 1] = online:GetName()
    end
    Freeroam.Reply(player, string.format("Players (%d): %s", #names, table.concat(names, ", ")))
end

function commands.joins(player)
    local lines = {}
    for _, row in ipairs(Freeroam.TopVisitors(3)) do
        lines[#lines + 1] = row.name .. " " .. row.joins
    end
    Freeroam.Reply(player, string.format("You have joined %d time(s). Most visits: %s",
        Freeroam.GetJoins(player), table.concat(lines, ", ")))
end

function commands.race(player)
    Freeroam.StartRace(player)
end

Events:Subscribe("PlayerChat", function(args)
    if args.text:sub(1, 1) ~= "/" then
        return
    end
    -- Runs of blanks count as one.
    local words = string.split(args.text, " ", true)
    local command = commands[words[1]:sub(2):lower()]
    if command then
        command(args.player, words)
    else
        Freeroam.Refuse(args.player, "Unknown command " .. words[1] .. ". Type /help.")
    end
    return false
end)
