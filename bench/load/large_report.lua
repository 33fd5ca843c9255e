-- The variance report of department D0001 on the large set (2,100 lines).
-- (There is no report over all departments: a missing or empty dept selects no budget line.)
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

wrk.path = "/api/v1/variance?year=" .. YEAR .. "&period=" .. LARGE_PERIOD .. "&dept=D0001"
