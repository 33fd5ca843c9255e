#!/usr/bin/env bash
# End-to-end batch import of the large data set over HTTP, beside the store's ceiling loop, in
# one run.
#
#   bench/load/import.sh [BINARY] [--ceiling BATCH_BENCH] [--conns N] [--seconds S] [--build]
#
# Makes the large set's files (200 departments x 2,100 GL accounts, 2026/3: 420,000 actual
# figures and 420,000 budget lines, each as one CSV file, with a second set of amounts for the
# "changed" round) and starts BINARY (default build/vantrel) twice, each on a fresh database
# on the real disk: "trail" on a file as migrated, and "no trail" on a file whose audit and
# period-lock tables are dropped before the server opens it, so that its writer neither
# records nor checks changes (the same binary, without the trail). It creates the departments
# and accounts in both and posts each file with curl as one batch into an empty table ("new"),
# again ("same": every row unchanged) and with the other amounts ("changed": every row
# updated), to each server in turn. Rows per second are end to end: the request's bytes sent
# until its answer is read. BATCH_BENCH (default build-bench/bench/batch_bench, made with
# --build) then runs the ceilings, the store's C loop of the same statements in one
# transaction with and without the trail's, on the same disk, so the figures come from one run.
#
# Then the single ingest (bench/load/ingest_rot.lua) at 1 and 16 connections, for S seconds
# each, on both servers in turn, twice; and the variance report of one seeded department
# (bench/load/report.lua) at N connections (default 16) with wrk for S seconds (default 6)
# twice: alone, and while "changed" batches of 420,000 actuals run one after another, so a
# batch is always in flight. Prints markdown tables, with the trail server's peak memory
# beside the largest body; only the servers this script started are stopped, by their PIDs.
# Timings are printed, never judged.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

binary="$root/build/vantrel"
ceiling="$root/build-bench/bench/batch_bench"
conns=16
seconds=6
build=0
while (( $# )); do
  case "$1" in
    --ceiling) ceiling=$2; shift ;;
    --conns) conns=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --build) build=1 ;;
    -h|--help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) binary=$1 ;;
  esac
  shift
done

"$root/scripts/deps.sh" bench
if (( build )); then
  cmake --build "$root/build" -j "$(nproc)" --target vantrel
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "$(nproc)" --target batch_bench
fi
[ -x "$binary" ] || { echo "no executable at $binary (build it, or pass --build)" >&2; exit 1; }
binary=$(realpath "$binary")

# fsync on tmpfs costs nothing and would flatter the writes: work on the real disk.
cache="$here/.cache"
mkdir -p "$cache"
tmp_base=${TMPDIR:-/tmp}
[ "$(stat -f -c %T "$tmp_base")" = tmpfs ] && tmp_base=$cache
work=$(mktemp -d "$tmp_base/vantrel-import.XXXXXX")
trail_pid=""
bare_pid=""
loop_pid=""
cleanup() {
  if [ -n "$loop_pid" ]; then
    touch "$work/stop"
    wait "$loop_pid" 2>/dev/null || true
  fi
  for pid in "$trail_pid" "$bare_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "making the files in $work" >&2
python3 - "$work" <<'EOF'
import sys

work = sys.argv[1]
depts = [f"D{d:04d}" for d in range(1, 201)]
accounts = [f"G{g:04d}" for g in range(1, 2101)]


def amount(i, generation):
    return f"{1000 + (i % 9973) * 0.25 + generation:g}"


for generation in (0, 1):
    with open(f"{work}/actuals-{generation}.csv", "w", newline="") as f:
        f.write("dept_code,gl_code,fiscal_year,fiscal_period,amount,currency,source\r\n")
        i = 0
        for d in depts:
            for g in accounts:
                f.write(f"{d},{g},2026,3,{amount(i, generation)},DKK,ledger export\r\n")
                i += 1
    with open(f"{work}/budgets-{generation}.csv", "w", newline="") as f:
        f.write("dept_code,gl_code,fiscal_year,fiscal_period,version,amount,currency,notes,"
                "created_by\r\n")
        i = 0
        for d in depts:
            for g in accounts:
                f.write(f"{d},{g},2026,3,original,{amount(i, generation)},DKK,annual plan,"
                        "bench\r\n")
                i += 1
EOF
ls -l "$work"/*.csv | awk '{ printf "  %s %.1f MiB\n", $NF, $5 / 1048576 }' >&2

# start NAME DB: starts the binary on DB; sets NAME_pid and NAME_url.
start() {
  local name=$1 db=$2 port pid
  port=$(python3 "$here/util.py" free-port)
  (cd "$work" && PORT=$port DB_PATH=$db exec "$binary" >>"$work/$name.log" 2>&1) &
  pid=$!
  printf -v "${name}_pid" %s "$pid"
  printf -v "${name}_url" %s "http://127.0.0.1:$port"
  python3 "$here/util.py" wait "http://127.0.0.1:$port" "$pid" 30 ||
    { tail -n 20 "$work/$name.log" >&2; exit 1; }
}
# stop NAME: stops the server NAME that this script started, by its PID.
stop() {
  local pid_var="${1}_pid"
  local pid=${!pid_var}
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  printf -v "$pid_var" %s ""
}

db="$work/vantrel.db"
bare_db="$work/bare.db"
# The file without the trail: migrated by a first start, its trail's tables dropped, opened
# again.
start bare "$bare_db"
stop bare
python3 -c 'import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.executescript("DROP TABLE audit; DROP TABLE period_locks;")
con.close()' "$bare_db"
start bare "$bare_db"
start trail "$db"
url=$trail_url

# The reference rows go straight into the files, beside the running services, as one
# transaction each.
for f in "$db" "$bare_db"; do
  python3 - "$f" <<'EOF'
import sqlite3
import sys

con = sqlite3.connect(sys.argv[1], timeout=10)
types = ["opex", "opex", "opex", "cogs", "headcount", "revenue", "capex"]
with con:
    con.executemany("INSERT INTO departments (code, name, cost_center) VALUES (?, ?, ?)",
                    [(f"D{d:04d}", f"Department {d}", f"CC-{d:04d}") for d in range(1, 201)])
    con.executemany("INSERT INTO gl_accounts (code, description, type, favour_high) "
                    "VALUES (?, ?, ?, ?)",
                    [(f"G{g:04d}", f"Account {g}", types[g % 7], int(types[g % 7] == "revenue"))
                     for g in range(1, 2101)])
con.close()
EOF
done
hwm_idle=$(python3 "$here/util.py" mem "$trail_pid" | awk '{ print $1 }')

results="$work/results.txt"
: >"$results"
# post MODE KIND FILE ROUND: one batch to the server of MODE (trail or bare); appends
# "KIND ROUND MODE ROWS SECONDS" to the results.
post() {
  local mode=$1 kind=$2 file=$3 round=$4 out
  local url_var="${mode}_url"
  out=$(curl -sS -o "$work/answer.json" -w '%{http_code} %{time_total}' -X POST \
    -H 'Content-Type: text/csv' --data-binary "@$file" "${!url_var}/api/v1/$kind/batch")
  read -r code secs <<<"$out"
  if [ "$code" != 200 ]; then
    echo "$kind $round ($mode): HTTP $code $(head -c 300 "$work/answer.json")" >&2
    exit 1
  fi
  python3 - "$work/answer.json" "$kind" "$round" "$secs" "$mode" >>"$results" <<'EOF'
import json
import sys

a = json.load(open(sys.argv[1]))
want = {"new": "inserted", "same": "unchanged", "changed": "updated"}[sys.argv[3].split()[0]]
if a[want] != a["rows"]:
    sys.exit(f"{sys.argv[2]} {sys.argv[3]}: {a}")
print(sys.argv[2], sys.argv[3].replace(" ", "_"), sys.argv[5], a["rows"], sys.argv[4])
EOF
}

# empty DB TABLE: deletes every row beside the running service, as the ceiling does before its
# "new" round (the freed pages are then reused rather than the file grown).
empty() {
  python3 -c 'import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
with con:
    con.execute("DELETE FROM " + sys.argv[2])' "$1" "$2"
}

for kind in actuals budgets; do
  for mode in trail bare; do post "$mode" "$kind" "$work/$kind-0.csv" "new (fresh file)"; done
  empty "$db" "$kind"
  empty "$bare_db" "$kind"
  for mode in trail bare; do post "$mode" "$kind" "$work/$kind-0.csv" new; done
  for mode in trail bare; do post "$mode" "$kind" "$work/$kind-0.csv" same; done
  for mode in trail bare; do post "$mode" "$kind" "$work/$kind-1.csv" changed; done
done
hwm=$(python3 "$here/util.py" mem "$trail_pid" | awk '{ print $1 }')
body=$(stat -c %s "$work/budgets-0.csv")

# The single ingest on both servers in turn, twice.
ingests="$work/ingests.txt"
: >"$ingests"
for pass in 1 2; do
  for c in 1 16; do
    for mode in trail bare; do
      url_var="${mode}_url"
      r=$(wrk -t 1 -c "$c" -d "${seconds}s" --timeout 10s -s "$here/ingest_rot.lua" \
        "${!url_var}" 2>&1 | sed -n 's/^BENCH //p')
      echo "$c $mode $r" >>"$ingests"
    done
  done
done
stop bare

# The ceiling on the same disk, in the same run.
ceiling_json="$work/ceiling.json"
if [ -x "$ceiling" ]; then
  echo "running the ceiling ($ceiling)" >&2
  TMPDIR=$work "$ceiling" --benchmark_filter='BM_Ceiling' --benchmark_format=json \
    >"$ceiling_json" 2>"$work/ceiling.log" || { tail -n 20 "$work/ceiling.log" >&2; : >"$ceiling_json"; }
else
  echo "no ceiling binary at $ceiling (pass --build or --ceiling): the ratio is left out" >&2
  : >"$ceiling_json"
fi

# The report while batches run: the variance report of one department of the seed (ENG with
# its twelve accounts, as in report.lua), alone first, then beside a loop of "changed" imports
# of the 420,000 actuals.
python3 - "$work" <<'EOF'
import sys

accounts = ["4000", "4100", "5000", "5100", "6100", "6110", "6120", "6300", "6310", "6400",
            "6500", "6600"]
for kind, base, step in (("budgets", 10000, 1000), ("actuals", 10500, 900)):
    with open(f"{sys.argv[1]}/eng-{kind}.csv", "w", newline="") as f:
        f.write("dept_code,gl_code,fiscal_year,fiscal_period,amount\r\n")
        for i, g in enumerate(accounts):
            f.write(f"ENG,{g},2026,3,{base + step * i}\r\n")
EOF
for kind in budgets actuals; do
  curl -sS -o /dev/null -X POST -H 'Content-Type: text/csv' --data-binary "@$work/eng-$kind.csv" \
    "$url/api/v1/$kind/batch"
done
report="$here/report.lua"
threads=$(( conns < 4 ? conns : 4 ))
wrk_run() {
  wrk -t "$threads" -c "$conns" -d "${seconds}s" --timeout 10s -s "$report" "$url" 2>&1 |
    sed -n 's/^BENCH //p'
}
alone=$(wrk_run)
batches="$work/batches.txt"
(
  gen=0
  while [ ! -e "$work/stop" ]; do
    curl -sS -o /dev/null -w '%{http_code} %{time_total}\n' -X POST -H 'Content-Type: text/csv' \
      --data-binary "@$work/actuals-$gen.csv" "$url/api/v1/actuals/batch" >>"$batches"
    gen=$(( 1 - gen ))
  done
) &
loop_pid=$!
sleep 0.3  # the first batch is in flight
during=$(wrk_run)
touch "$work/stop"  # the loop ends after the batch in flight
wait "$loop_pid" 2>/dev/null || true
loop_pid=""

python3 - "$results" "$ceiling_json" "$alone" "$during" "$batches" "$conns" "$hwm" "$hwm_idle" \
  "$body" "$ingests" <<'EOF'
import json
import sys

(results, ceiling_path, alone, during, batches, conns, hwm, hwm_idle, body,
 ingests) = sys.argv[1:]
ceiling = {}
try:
    for b in json.load(open(ceiling_path)).get("benchmarks", []):
        kind = "actuals" if "Actuals" in b["name"] else "budgets"
        mode = "trail" if "Audited" in b["name"] else "bare"
        ceiling[(kind, mode, b.get("label", ""))] = b["rows/s"]
except (ValueError, OSError):
    pass

rates = {}
order = []
for line in open(results):
    kind, rnd, mode, rows, secs = line.split()
    rnd = rnd.replace("_", " ")
    if (kind, rnd) not in order:
        order.append((kind, rnd))
    rates[(kind, rnd, mode)] = (int(rows), float(secs))


def num(v):
    return f"{v:,.0f}" if v else "n/a"


def pct(a, b):
    return f"{a / b:.0%}" if a and b else "n/a"


print("| import (CSV, one batch) | rows | trail: HTTP rows/s | ceiling with trail | HTTP / ceiling "
      "| no trail: HTTP rows/s | ceiling without | HTTP / ceiling | trail / no trail (HTTP) |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for kind, rnd in order:
    rows, secs = rates.get((kind, rnd, "trail"), (0, 0))
    brows, bsecs = rates.get((kind, rnd, "bare"), (0, 0))
    on = rows / secs if secs else 0
    off = brows / bsecs if bsecs else 0
    ct = ceiling.get((kind, "trail", rnd))
    cb = ceiling.get((kind, "bare", rnd))
    print(f"| {kind} {rnd} | {rows:,} | {num(on)} | {num(ct)} | {pct(on, ct)} | {num(off)} | "
          f"{num(cb)} | {pct(off, cb)} | {pct(on, off)} |")
print()
hwm_mib, idle_mib, body_mib = int(hwm) / 1024, int(hwm_idle) / 1024, int(body) / 1048576
print(f"peak RSS of the trail server: {hwm_mib:.0f} MiB after the imports, {idle_mib:.0f} MiB "
      f"before them; the largest body {body_mib:.1f} MiB: the imports took "
      f"{(hwm_mib - idle_mib) / body_mib:.1f}x the body above the idle server")
print()
print("| single ingest | trail: requests/s | no trail: requests/s | trail / no trail |")
print("|---|---:|---:|---:|")
runs = {}
for line in open(ingests):
    c, mode, raw = (line.rstrip("\n").split(" ", 2) + ["", ""])[:3]
    try:
        runs.setdefault((int(c), mode), []).append(json.loads(raw)["rps"])
    except ValueError:
        pass
for c in sorted({c for c, _ in runs}):
    on, off = runs.get((c, "trail"), []), runs.get((c, "bare"), [])
    a = sum(on) / len(on) if on else 0
    b = sum(off) / len(off) if off else 0
    runs_text = ", ".join(f"{x:,.0f}" for x in on) + " / " + ", ".join(f"{x:,.0f}" for x in off)
    print(f"| {c} connection{'s' if c > 1 else ''} (runs {runs_text}) | {num(a)} | {num(b)} | "
          f"{pct(a, b)} |")
print()
print(f"| report at {conns} connections | requests/s | p50 ms | p99 ms | max ms | non-2xx |")
print("|---|---:|---:|---:|---:|---:|")
for name, raw in (("alone", alone), ("while 420,000-row batches run", during)):
    try:
        r = json.loads(raw)
    except ValueError:
        print(f"| {name} | wrk failed | | | | |")
        continue
    print(f"| {name} | {r['rps']:,.0f} | {r['p50_us'] / 1000:.2f} | {r['p99_us'] / 1000:.2f} | "
          f"{r['max_us'] / 1000:.1f} | {r['non2xx']} |")
done = [l.split() for l in open(batches) if l.strip()]
ok = [float(s) for code, s in done if code == "200"]
print()
print(f"batches during the report: {len(ok)} of 420,000 rows answered 200"
      + (f", {sum(ok) / len(ok):.2f} s each" if ok else "")
      + (f"; {len(done) - len(ok)} cut off or failed" if len(done) > len(ok) else ""))
EOF
