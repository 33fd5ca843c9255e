-- The variance report of one department and month, the same on every request.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

wrk.path = "/api/v1/variance?year=" .. YEAR .. "&period=3&dept=ENG"
