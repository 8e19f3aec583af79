-- Operator commands, typed into the server console:
--   freeroam say <text>    a line to every player
--   freeroam top           the most frequent visitors, in the log
Console:Subscribe("freeroam", function(args)
    local action = args[1]
    if action == "say" then
        -- args.text is the line after "freeroam"; drop the word "say".
        local text = args.text:match("^%S+%s+(.+)$")
        if text then
            Chat:Broadcast("[Server] " .. text, Freeroam.colors.info)
        end
    elseif action == "top" then
        for _, row in ipairs(Freeroam.TopVisitors(10)) do
            print(row.name, row.joins)
        end
    else
        print("usage: freeroam say <text> | freeroam top")
    end
end)
