-- The variance report of the 5 departments x 12 months in turn; each thread starts elsewhere.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

local n
function init(args)
  n = tid * 7
end

function request()
  local d = n % #DEPTS + 1
  local period = math.floor(n / #DEPTS) % 12 + 1
  n = n + 1
  return wrk.format("GET", "/api/v1/variance?year=" .. YEAR .. "&period=" .. period .. "&dept=" .. DEPTS[d])
end
