#!/usr/bin/env bash
# Alternates two or more Vantrel binaries on one scenario of bench/load, run by run, so that a
# change is measured against its base in one stretch of a shared, noisy machine.
#
#   bench/load/ab.sh [--scenario NAME] [--conns N] [--duration S] [--rounds N] [--dir DIR]
#                    BINARY...
#
# Starts each BINARY on loopback on a fresh database in DIR (default: a temp folder on the real
# disk; a tmpfs folder such as /dev/shm takes the disk's sync out and leaves the CPU's share),
# seeds each through the API (the realistic set), then runs the scenario with wrk on each binary
# in turn, ROUNDS times, the first binary rotating. Per run it prints the answers per second,
# the median and 99th-percentile latency, and per request what the server's process spent
# meanwhile: context switches of all its threads, CPU time (user and system), the statements
# per write transaction of its group-commit writer and the mean time of its COMMIT (from
# /metrics). Only the servers this script started are stopped, by their PIDs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
scenario=ingest_rot conns=1 duration=5 rounds=3 dir=""
while [[ $# -gt 0 && $1 == --* ]]; do
  case "$1" in
    --scenario) scenario=$2 ;;
    --conns) conns=$2 ;;
    --duration) duration=$2 ;;
    --rounds) rounds=$2 ;;
    --dir) dir=$2 ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
  shift 2
done
[[ $# -ge 1 ]] || { echo "ab.sh: no binary given" >&2; exit 2; }
command -v wrk >/dev/null || { echo "ab.sh: wrk not found (scripts/deps.sh bench)" >&2; exit 1; }
bins=("$@")
if [[ -z $dir ]]; then
  dir=$(mktemp -d "${TMPDIR:-/var/tmp}/vantrel-ab-XXXXXX")
else
  mkdir -p "$dir"
  dir=$(mktemp -d "$dir/vantrel-ab-XXXXXX")
fi

pids=() ports=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Context switches of every thread of PID, and its CPU time in clock ticks.
usage_of() {
  local pid=$1 cs=0 n t
  for t in /proc/"$pid"/task/*; do
    n=$(awk '/ctxt_switches/ { s += $2 } END { print s + 0 }' "$t/status" 2>/dev/null || echo 0)
    cs=$((cs + n))
  done
  echo "$cs $(awk '{ print $14 + $15 }' /proc/"$pid"/stat)"
}

# Statements and transactions the writer has committed so far, and the time of those commits
# in microseconds.
batches_of() {
  python3 - "$1" <<'EOF'
import sys, urllib.request
s = c = t = 0.0
for line in urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/metrics", timeout=10).read().decode().splitlines():
    if line.startswith("vantrel_store_write_batch_statements_sum"): s = float(line.split()[-1])
    if line.startswith("vantrel_store_write_batch_statements_count"): c = float(line.split()[-1])
    if line.startswith("vantrel_store_commit_duration_seconds_sum"): t = float(line.split()[-1])
print(int(s), int(c), int(t * 1e6))
EOF
}

for i in "${!bins[@]}"; do
  port=$(freeport)
  PORT=$port DB_PATH="$dir/db$i.db" HOST=127.0.0.1 "${bins[$i]}" >"$dir/server$i.log" 2>&1 &
  pids+=($!) ports+=("$port")
  for _ in $(seq 100); do
    python3 -c "import urllib.request as u; u.urlopen('http://127.0.0.1:$port/api/v1/health', timeout=1)" 2>/dev/null && break
    sleep 0.1
  done
  python3 "$here/seed.py" --url "http://127.0.0.1:$port" --set realistic >/dev/null
done

ticks=$(getconf CLK_TCK)
threads=$((conns < 4 ? conns : 4))
echo "| round | binary | req/s | p50 ms | p99 ms | switches/req | CPU µs/req | statements/txn | commit µs |"
echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|"
for ((r = 0; r < rounds; r++)); do
  n=${#bins[@]}
  for ((k = 0; k < n; k++)); do
    i=$(((k + r) % n))
    read -r cs0 cpu0 < <(usage_of "${pids[$i]}")
    read -r st0 tx0 ct0 < <(batches_of "${ports[$i]}")
    out=$(wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout 10s -s "$here/$scenario.lua" \
      "http://127.0.0.1:${ports[$i]}" | grep '^BENCH ' | sed 's/^BENCH //')
    read -r cs1 cpu1 < <(usage_of "${pids[$i]}")
    read -r st1 tx1 ct1 < <(batches_of "${ports[$i]}")
    python3 - "$r" "${bins[$i]}" "$out" "$cs0" "$cs1" "$cpu0" "$cpu1" "$st0" "$st1" "$tx0" "$tx1" "$ct0" "$ct1" "$ticks" <<'EOF'
import json, sys
r, name, out = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
cs0, cs1, cpu0, cpu1, st0, st1, tx0, tx1, ct0, ct1, ticks = map(float, sys.argv[4:])
n = max(1, out["requests"])
stmts = f"{(st1 - st0) / (tx1 - tx0):.2f}" if tx1 > tx0 else "-"
commit = f"{(ct1 - ct0) / (tx1 - tx0):.0f}" if tx1 > tx0 else "-"
print(f"| {r} | {name} | {out['rps']:,.0f} | {out['p50_us'] / 1000:.3f} | {out['p99_us'] / 1000:.3f} | {(cs1 - cs0) / n:.2f} | "
      f"{(cpu1 - cpu0) * 1e6 / ticks / n:.0f} | {stmts} | {commit} |")
EOF
  done
done
