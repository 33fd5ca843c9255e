#!/usr/bin/env bash
# Instructions per single ingest, under callgrind: repeatable on a shared machine where
# wall-clock runs are not, so that changes to the ingest path can be compared one by one.
#
#   bench/load/ingest_instr.sh [--requests N] [--warm N] [--dir DIR] [--no-trail] BINARY...
#
# For each BINARY: starts it under valgrind --tool=callgrind on loopback on a fresh database in
# DIR (default: a temp folder), seeded through the API (the realistic set) by the same binary
# run without valgrind beforehand; sends WARM ingests
# over rotating keys on one keep-alive connection, zeroes the counters, sends N more (half new
# keys, half replacing), and prints the instructions of the whole process per ingest, with the
# share spent inside SQLite. --no-trail drops the audit and period_locks tables before the
# server starts (the trail's triggers are then not installed). Only the servers this script
# started are stopped, by their PIDs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
requests=2000 warm=500 dir="" notrail=0
while [[ $# -gt 0 && $1 == --* ]]; do
  case "$1" in
    --requests) requests=$2; shift 2 ;;
    --warm) warm=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --no-trail) notrail=1; shift ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
[[ $# -ge 1 ]] || { echo "ingest_instr.sh: no binary given" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "ingest_instr.sh: valgrind not found" >&2; exit 1; }
if [[ -z $dir ]]; then
  dir=$(mktemp -d "${TMPDIR:-/var/tmp}/vantrel-instr-XXXXXX")
else
  mkdir -p "$dir"
  dir=$(mktemp -d "$dir/vantrel-instr-XXXXXX")
fi
pid=""
cleanup() {
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  [[ -n ${KEEP:-} ]] || rm -rf "$dir"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
up() {
  for _ in $(seq 600); do
    python3 -c "import urllib.request as u; u.urlopen('http://127.0.0.1:$1/api/v1/health', timeout=1)" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# Sends N ingests from key FROM on, one connection, and checks each answer is 201.
ingests() {
  python3 - "$1" "$2" "$3" <<'EOF'
import http.client, json, sys
port, start, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
depts = ["ENG", "SALES", "MKTG", "FINANCE", "PRODUCT"]
gls = ["4000", "4100", "5000", "5100", "6100", "6110", "6120", "6300", "6310", "6400", "6500", "6600"]
c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
for k in range(start, start + n):
    key = k % 7200
    g, rest = key % 12, key // 12
    d, rest = rest % 5, rest // 5
    body = json.dumps({"fiscal_year": 2027 + rest // 12, "fiscal_period": rest % 12 + 1,
                       "dept_code": depts[d], "gl_code": gls[g], "amount": 1000 + k % 90000 + 0.25,
                       "currency": "DKK", "source": "instr"})
    c.request("POST", "/api/v1/actuals/ingest", body, {"Content-Type": "application/json"})
    r = c.getresponse()
    r.read()
    if r.status != 201:
        sys.exit(f"ingest {k}: {r.status}")
EOF
}

echo "| binary | trail | ingests | instructions/ingest | of which SQLite |"
echo "|---|---|---:|---:|---:|"
for i in $(seq 1 $#); do
  bin=${!i}
  db="$dir/db$i.db" out="$dir/cg$i.out"
  port=$(freeport)
  # Seeded at full speed first; the trail's tables, for --no-trail, dropped with it stopped.
  PORT=$port DB_PATH=$db HOST=127.0.0.1 "$bin" >"$dir/seed$i.log" 2>&1 &
  pid=$!
  up "$port"
  python3 "$here/seed.py" --url "http://127.0.0.1:$port" --set realistic >/dev/null
  kill -TERM "$pid"; wait "$pid" || true; pid=""
  if [[ $notrail == 1 ]]; then
    python3 -c "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.executescript('DROP TABLE audit; DROP TABLE period_locks;'); c.close()" "$db"
  fi
  PORT=$port DB_PATH=$db HOST=127.0.0.1 valgrind --tool=callgrind --callgrind-out-file="$out" \
    --collect-atstart=yes "$bin" >"$dir/server$i.log" 2>&1 &
  pid=$!
  up "$port"
  ingests "$port" 0 "$warm"
  # valgrind names its control pipes after $HOST, which the server has set
  HOST=127.0.0.1 callgrind_control -z "$pid" >/dev/null
  # Half of them make new keys, half replace keys of the warm-up.
  ingests "$port" $((warm + requests / 2)) $((requests / 2))
  ingests "$port" 0 $((requests / 2))
  HOST=127.0.0.1 callgrind_control -d "$pid" >/dev/null
  sleep 1
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  dump=$(ls "$out".* | head -1)  # the dump after the zeroing: only the measured ingests
  python3 - "$bin" "$notrail" "$requests" "$dump" <<'EOF'
import subprocess, sys, re
name, notrail, n, path = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3]), sys.argv[4]
out = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", path],
                     capture_output=True, text=True).stdout
total = sqlite = 0
for line in out.splitlines():
    m = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*)", line)
    if not m:
        continue
    v = int(m.group(1).replace(",", ""))
    if "PROGRAM TOTALS" in line:
        total = v
    elif "libsqlite3" in m.group(2) or "sqlite3.c" in m.group(2):
        sqlite += v
print(f"| {name} | {'off' if notrail else 'on'} | {n} | {total / n:,.0f} | {sqlite / n:,.0f} |")
EOF
done
