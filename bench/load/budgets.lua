-- POST /api/v1/budgets with a key no earlier request has used, so every answer should be 201.
-- The key's fiscal year is built from the run's start second, the wrk thread and a counter,
-- which keeps threads and later runs on the same database apart (years far past any report).
local dir = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(dir .. "common.lua")

local common_setup = setup
function setup(thread)
  common_setup(thread)
  -- Taken once in the main state, so that every thread gets the same one.
  run_stamp = run_stamp or tonumber(os.getenv("BENCH_STAMP") or "") or (os.time() - 1700000000)
  thread:set("run_stamp", run_stamp)
end

local n = 0
local combos = #DEPT_IDS * #GL_IDS * 12
function request()
  local g = n % #GL_IDS
  local rest = math.floor(n / #GL_IDS)
  local d = rest % #DEPT_IDS
  rest = math.floor(rest / #DEPT_IDS)
  local period = rest % 12 + 1
  -- 10,000 years per thread, 1,024 threads per run second.
  local year = 10000 + (run_stamp * 1024 + tid) * 10000 + math.floor(n / combos)
  n = n + 1
  local body = string.format(
    '{"fiscal_year":%.0f,"fiscal_period":%d,"version":"original","department_id":%d,"gl_account_id":%d,"amount":%d,"currency":"DKK","notes":"wrk","created_by":"bench"}',
    year, period, DEPT_IDS[d + 1], GL_IDS[g + 1], 100 + n % 10000)
  return wrk.format("POST", "/api/v1/budgets", JSON_HEADERS, body)
end
