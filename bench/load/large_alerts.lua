-- The alerts of department D0001 on the large set at a 5 % threshold.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

wrk.path = "/api/v1/variance/alerts?year=" .. YEAR .. "&period=" .. LARGE_PERIOD .. "&dept=D0001&threshold=5"
