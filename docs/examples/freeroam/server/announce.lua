-- A timed announcement. PostTick fires at the end of every server tick,
-- about a hundred times a second, so the handler only looks at a timer.
local timer = Timer()
local nextLine = 1

Events:Subscribe("PostTick", function()
    if timer:GetSeconds() < Freeroam.announceEvery then
        return
    end
    timer:Restart()
    Chat:Broadcast(Freeroam.announcements[nextLine], Freeroam.colors.info)
    nextLine = nextLine % #Freeroam.announcements + 1
end)
