-- The alerts of one department and month at a 5 % threshold.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

wrk.path = "/api/v1/variance/alerts?year=" .. YEAR .. "&period=3&dept=ENG&threshold=5"
