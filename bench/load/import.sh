#!/usr/bin/env bash
# End-to-end batch import of the large data set over HTTP, beside the store's ceiling loop, in
# one run.
#
#   bench/load/import.sh [BINARY] [--ceiling BATCH_BENCH] [--conns N] [--seconds S] [--build]
#
# Makes the large set's files (200 departments x 2,100 GL accounts, 2026/3: 420,000 actual
# figures and 420,000 budget lines, each as one CSV file, with a second set of amounts for the
# "changed" round), starts BINARY (default build/vantrel) on a fresh database on the real disk,
# creates the departments and accounts, and posts each file with curl as one batch into an
# empty table ("new"), again ("same": every row unchanged) and with the other amounts
# ("changed": every row updated). Rows per second are end to end: the request's bytes sent
# until its answer is read. BATCH_BENCH (default build-bench/bench/batch_bench, made with
# --build) then runs the ceiling, the store's C loop of the same statements in one
# transaction, on the same disk, so the two figures come from one run.
#
# Last, the variance report of one seeded department (bench/load/report.lua) runs at N
# connections (default 16) with wrk for S seconds (default 6) twice: alone, and while
# "changed" batches of 420,000 actuals run one after another, so a batch is always in flight. Prints a markdown table; only the server this script started is stopped,
# by its PID. Timings are printed, never judged.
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
server_pid=""
loop_pid=""
cleanup() {
  if [ -n "$loop_pid" ]; then
    touch "$work/stop"
    wait "$loop_pid" 2>/dev/null || true
  fi
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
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

db="$work/vantrel.db"
port=$(python3 "$here/util.py" free-port)
(cd "$work" && PORT=$port DB_PATH=$db exec "$binary" >"$work/server.log" 2>&1) &
server_pid=$!
url="http://127.0.0.1:$port"
python3 "$here/util.py" wait "$url" "$server_pid" 30 || { tail -n 20 "$work/server.log" >&2; exit 1; }

# The reference rows go straight into the file, beside the running service, as one transaction.
python3 - "$db" <<'EOF'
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

results="$work/results.txt"
: >"$results"
# post KIND FILE ROUND: one batch; appends "KIND ROUND ROWS SECONDS" to the results.
post() {
  local kind=$1 file=$2 round=$3 out
  out=$(curl -sS -o "$work/answer.json" -w '%{http_code} %{time_total}' -X POST \
    -H 'Content-Type: text/csv' --data-binary "@$file" "$url/api/v1/$kind/batch")
  read -r code secs <<<"$out"
  if [ "$code" != 200 ]; then
    echo "$kind $round: HTTP $code $(head -c 300 "$work/answer.json")" >&2
    exit 1
  fi
  python3 - "$work/answer.json" "$kind" "$round" "$secs" >>"$results" <<'EOF'
import json
import sys

a = json.load(open(sys.argv[1]))
want = {"new": "inserted", "same": "unchanged", "changed": "updated"}[sys.argv[3].split()[0]]
if a[want] != a["rows"]:
    sys.exit(f"{sys.argv[2]} {sys.argv[3]}: {a}")
print(sys.argv[2], sys.argv[3].replace(" ", "_"), a["rows"], sys.argv[4])
EOF
}

# empty TABLE: deletes every row beside the running service, as the ceiling does before its
# "new" round (the freed pages are then reused rather than the file grown).
empty() {
  python3 -c 'import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30)
with con:
    con.execute("DELETE FROM " + sys.argv[2])' "$db" "$1"
}

for kind in actuals budgets; do
  post "$kind" "$work/$kind-0.csv" "new (fresh file)"
  empty "$kind"
  post "$kind" "$work/$kind-0.csv" new
  post "$kind" "$work/$kind-0.csv" same
  post "$kind" "$work/$kind-1.csv" changed
done
hwm=$(python3 "$here/util.py" mem "$server_pid" | awk '{ printf "%.0f", $1 / 1024 }')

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

python3 - "$results" "$ceiling_json" "$alone" "$during" "$batches" "$conns" "$hwm" <<'EOF'
import json
import sys

results, ceiling_path, alone, during, batches, conns, hwm = sys.argv[1:]
ceiling = {}
try:
    for b in json.load(open(ceiling_path)).get("benchmarks", []):
        kind = "actuals" if "Actuals" in b["name"] else "budgets"
        ceiling[(kind, b.get("label", ""))] = b["rows/s"]
except (ValueError, OSError):
    pass

print("| import (CSV, one batch) | rows | HTTP s | HTTP rows/s | ceiling rows/s | HTTP / ceiling |")
print("|---|---:|---:|---:|---:|---:|")
for line in open(results):
    kind, rnd, rows, secs = line.split()
    rnd = rnd.replace("_", " ")
    rate = int(rows) / float(secs)
    c = ceiling.get((kind, rnd))
    print(f"| {kind} {rnd} | {int(rows):,} | {float(secs):.2f} | {rate:,.0f} | "
          f"{f'{c:,.0f}' if c else 'n/a'} | {f'{rate / c:.0%}' if c else 'n/a'} |")
print()
print(f"peak RSS of the server after the imports: {hwm} MiB")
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
