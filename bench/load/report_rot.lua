-- The variance report of the 5 departments x 12 months in turn; each thread starts elsewhere.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

local n
function init(args)
  n = tid * 7
end

function request()
  n = n + 1
  return report_request(n - 1)
end
