-- POST /api/v1/actuals/ingest, every request on the same key (2027/1 ENG 4000).
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

local n = 0
function request()
  n = n + 1
  return ingest_request(0, tid * 7919 + n)
end
