-- POST /api/v1/actuals/ingest over 7,200 keys in turn: fiscal years 2027-2036 x 12 months x
-- 5 departments x 12 accounts, so the 2026 data the reports read stays as seeded.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

local n
function init(args)
  n = tid * 997
end

function request()
  n = n + 1
  return ingest_request(n, n)
end
