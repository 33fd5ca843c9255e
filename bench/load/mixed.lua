-- Nine reports (rotating over departments and months) for one ingest (rotating over the
-- future keys of ingest_rot.lua), interleaved on every connection.
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

local n
function init(args)
  n = tid * 7
end

function request()
  n = n + 1
  if n % 10 == 0 then
    return ingest_request(tid * 997 + n / 10, n)
  end
  return report_request(n)
end
