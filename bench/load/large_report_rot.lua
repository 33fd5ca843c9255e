-- The variance report of each of the large set's 200 departments in turn.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

local n
function init(args)
  n = tid * 17
end

function request()
  local dept = string.format("D%04d", n % LARGE_DEPTS + 1)
  n = n + 1
  return wrk.format("GET", "/api/v1/variance?year=" .. YEAR .. "&period=" .. LARGE_PERIOD .. "&dept=" .. dept)
end
