-- Shared by every scenario script (loaded with dofile): counts non-2xx answers in each wrk
-- thread and prints one summary line, "BENCH {json}", that run.sh reads.

-- Data of the realistic seed (seed.py): the seeded department codes and GL account codes.
DEPTS = { "ENG", "SALES", "MKTG", "FINANCE", "PRODUCT" }
GL_CODES = { "4000", "4100", "5000", "5100", "6100", "6110", "6120", "6300", "6310", "6400", "6500", "6600" }
YEAR = 2026

-- The large seed: departments D0001-D0200, one month.
LARGE_DEPTS = 200
LARGE_PERIOD = 3

-- Row ids for budget creates; run.sh exports the real ones read from the service.
local function id_list(name, n)
  local ids = {}
  for id in string.gmatch(os.getenv(name) or "", "%d+") do
    ids[#ids + 1] = tonumber(id)
  end
  if #ids == 0 then
    for i = 1, n do ids[i] = i end
  end
  return ids
end
DEPT_IDS = id_list("BENCH_DEPT_IDS", #DEPTS)
GL_IDS = id_list("BENCH_GL_IDS", #GL_CODES)

JSON_HEADERS = { ["Content-Type"] = "application/json" }

local threads = {}

-- Main state, once per thread before it starts: a thread number for key partitioning.
function setup(thread)
  thread:set("tid", #threads)
  threads[#threads + 1] = thread
end

tid = 0
non2xx = 0
codes = {}
sample = ""

function response(status, headers, body)
  if status < 200 or status > 299 then
    non2xx = non2xx + 1
    codes[status] = (codes[status] or 0) + 1
    if sample == "" then sample = string.sub(body or "", 1, 160) end
  end
end

local function json_string(s)
  return '"' .. string.gsub(s, '[%c"\\]', function(c)
    return string.format("\\u%04x", string.byte(c))
  end) .. '"'
end

function done(summary, latency, requests)
  local bad, byCode, first = 0, {}, ""
  for _, t in ipairs(threads) do
    bad = bad + (t:get("non2xx") or 0)
    for code, n in pairs(t:get("codes") or {}) do
      byCode[code] = (byCode[code] or 0) + n
    end
    if first == "" then first = t:get("sample") or "" end
  end
  local list = {}
  for code, n in pairs(byCode) do list[#list + 1] = string.format("%d:%d", code, n) end
  table.sort(list)
  local e = summary.errors
  local secs = summary.duration / 1e6
  io.write(string.format(
    'BENCH {"requests":%d,"seconds":%.3f,"rps":%.1f,"p50_us":%d,"p99_us":%d,"max_us":%d,' ..
    '"non2xx":%d,"codes":%s,"connect":%d,"read":%d,"write":%d,"timeout":%d,"sample":%s}\n',
    summary.requests, secs, summary.requests / secs, latency:percentile(50),
    latency:percentile(99), latency.max, bad, json_string(table.concat(list, " ")),
    e.connect, e.read, e.write, e.timeout, json_string(first)))
end

-- The ingest of key k (taken modulo 7,200) of the future years 2027-2036; the amount follows
-- v, so that a request on a key seen before still changes the stored figure.
INGEST_KEYS = 10 * 12 * 5 * 12
function ingest_request(k, v)
  local key = k % INGEST_KEYS
  local g = key % #GL_CODES
  local rest = math.floor(key / #GL_CODES)
  local d = rest % #DEPTS
  rest = math.floor(rest / #DEPTS)
  local period = rest % 12 + 1
  local year = 2027 + math.floor(rest / 12)
  local body = string.format(
    '{"fiscal_year":%d,"fiscal_period":%d,"dept_code":"%s","gl_code":"%s","amount":%d.%02d,"currency":"DKK","source":"wrk"}',
    year, period, DEPTS[d + 1], GL_CODES[g + 1], 1000 + v % 90000, v % 100)
  return wrk.format("POST", "/api/v1/actuals/ingest", JSON_HEADERS, body)
end

-- The report of rotation step n over the realistic set's 5 departments x 12 months of YEAR.
function report_request(n)
  local d = n % #DEPTS + 1
  local period = math.floor(n / #DEPTS) % 12 + 1
  return wrk.format("GET", "/api/v1/variance?year=" .. YEAR .. "&period=" .. period .. "&dept=" .. DEPTS[d])
end
