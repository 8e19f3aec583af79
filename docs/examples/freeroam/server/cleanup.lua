-- Vehicles and checkpoints a module made stay in the world when it unloads
-- (by the console, by a reload, by too many errors or at shutdown); only
-- worlds go with it. PlayerQuit does not fire for the players online at
-- shutdown, so whatever must be kept is kept here as well.
Events:Subscribe("ModuleUnload", function()
    for player in Server:GetPlayers() do
        Freeroam.SaveLastSeen(player)
    end
    for _, vehicle in pairs(Freeroam.vehicles) do
        Freeroam.RemoveIfValid(vehicle)
    end
    Freeroam.vehicles = {}
    for id in pairs(Freeroam.races) do
        Freeroam.EndRace(id)
    end
    print("removed the freeroam vehicles and races")
end)
