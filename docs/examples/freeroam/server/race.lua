-- A checkpoint race: three checkpoints ahead of the player, entered in
-- order, timed. Each player has its own race; everyone sees the markers.
local RaceLength = 3
local Spacing = 60

function Freeroam.EndRace(playerId)
    local race = Freeroam.races[playerId]
    if not race then
        return
    end
    for _, checkpoint in ipairs(race.checkpoints) do
        Freeroam.RemoveIfValid(checkpoint)
    end
    Freeroam.races[playerId] = nil
end

function Freeroam.StartRace(player)
    local id = player:GetId()
    Freeroam.EndRace(id)
    local angle = player:GetAngle()
    local race = { checkpoints = {}, next = 1, timer = Timer() }
    for i = 1, RaceLength do
        race.checkpoints[i] = Checkpoint.Create({
            position = player:GetPosition() + angle * Vector3.Forward * (Spacing * i),
            text = "Race " .. i .. "/" .. RaceLength,
            world = player:GetWorld(),
        })
    end
    Freeroam.races[id] = race
    Freeroam.Reply(player, "Race started: drive through " .. RaceLength .. " checkpoints")
end

Events:Subscribe("PlayerEnterCheckpoint", function(args)
    local race = Freeroam.races[args.player:GetId()]
    -- Another module's handler may have removed the checkpoint already.
    if not race or not IsValid(args.checkpoint) or args.checkpoint ~= race.checkpoints[race.next] then
        return
    end
    race.next = race.next + 1
    if race.next <= RaceLength then
        Freeroam.Reply(args.player, "Checkpoint " .. (race.next - 1) .. "/" .. RaceLength)
        return
    end
    local seconds = race.timer:GetSeconds()
    Freeroam.EndRace(args.player:GetId())
    Chat:Broadcast(string.format("%s finished the race in %.1f s", args.player:GetName(), seconds),
        Freeroam.colors.info)
    -- Other modules may keep records: every module's handlers of the event
    -- get a copy of the table.
    Events:Fire("Freeroam.RaceFinished", { player = args.player, seconds = seconds })
end)
