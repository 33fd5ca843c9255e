#!/usr/bin/env bash
# Load benchmark of one Vantrel binary with wrk, on loopback, every run bounded in time.
#
#   bench/load/run.sh [BINARY] [--large] [--scenarios LIST] [--conns LIST] [--duration S]
#                     [--threads N] [--timeout S] [--idle N] [--reseed] [--build]
#
# Starts BINARY (default build/vantrel of this repo) on a fresh database in a temp folder on
# the real disk, seeds it through the API (the realistic set; --large: the large set, seeded
# once into bench/load/.cache/large.db and copied for each run), runs every scenario at every
# connection count, then holds N idle keep-alive connections. Prints a markdown table (also
# saved to bench/load/.cache/last.md). Exits 3 when a run had errors, 1 on a failure.
# Only the server this script started is stopped, by its PID.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cache="$here/.cache"

usage() {
  sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'
  cat <<'EOF'

Options:
  --large            the large data set (200 departments x 2,100 GL accounts, one month)
  --scenarios LIST   comma-separated scripts of bench/load (without .lua), or "none"
                     realistic default: health,report,report_rot,alerts,ingest_rot,ingest_hot,budgets,mixed
                     large default:     health,large_report,large_report_rot,large_alerts,ingest_rot,budgets
  --conns LIST       connection counts (default 1,16,128)
  --duration S       seconds per wrk run (default 10)
  --threads N        wrk threads, at most the connection count (default: a third of the CPUs, 1 to 8)
  --timeout S        wrk's answer time-out; a slower answer counts as an error (default 10)
  --idle N           idle keep-alive connections for the idle check, 0 to skip (default 10000)
  --reseed           seed the large set again even when the cache is current
  --build            build the vantrel target of build/ first
EOF
}

binary="$root/build/vantrel"
scenarios=""
conns="1,16,128"
duration=10
ncpu=$(nproc)
threads=$(( ncpu / 3 )); (( threads < 1 )) && threads=1; (( threads > 8 )) && threads=8
timeout=10
idle=10000
large=0
reseed=0
build=0
while (( $# )); do
  case "$1" in
    --large) large=1 ;;
    --scenarios) scenarios=$2; shift ;;
    --conns) conns=$2; shift ;;
    --duration) duration=$2; shift ;;
    --threads) threads=$2; shift ;;
    --timeout) timeout=$2; shift ;;
    --idle) idle=$2; shift ;;
    --reseed) reseed=1 ;;
    --build) build=1 ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "unknown option $1" >&2; usage >&2; exit 2 ;;
    *) binary=$1 ;;
  esac
  shift
done
if [ -z "$scenarios" ]; then
  if (( large )); then
    scenarios="health,large_report,large_report_rot,large_alerts,ingest_rot,budgets"
  else
    scenarios="health,report,report_rot,alerts,ingest_rot,ingest_hot,budgets,mixed"
  fi
fi
[ "$scenarios" = none ] && scenarios=""
IFS=', ' read -r -a scenario_list <<<"$scenarios"
IFS=', ' read -r -a conn_list <<<"$conns"
for s in "${scenario_list[@]}"; do
  [ -f "$here/$s.lua" ] || { echo "no scenario $s ($here/$s.lua)" >&2; exit 2; }
done

# Tools a fresh Debian 12 machine lacks.
"$root/scripts/deps.sh" bench

if (( build )); then
  cmake --build "$root/build" -j "$ncpu" --target vantrel
fi
[ -x "$binary" ] || { echo "no executable at $binary (build it, or pass --build)" >&2; exit 1; }
binary=$(realpath "$binary")

# Room for the idle connections on both ends (the server inherits the limit).
want_fds=$(( idle + 4096 ))
if (( $(ulimit -n) < want_fds )); then
  ulimit -n "$want_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
fi
if (( idle + 64 > $(ulimit -n) )); then
  echo "open-files limit $(ulimit -n) is too low for --idle $idle" >&2
  exit 1
fi

# The work folder must be on a real disk: fsync on tmpfs costs nothing and flatters writes.
mkdir -p "$cache"
tmp_base=${TMPDIR:-/tmp}
if [ "$(stat -f -c %T "$tmp_base")" = tmpfs ]; then
  tmp_base=$cache
fi
work=$(mktemp -d "$tmp_base/vantrel-load.XXXXXX")
server_pid=""
server_status=""

stop_server() {
  [ -n "$server_pid" ] || return 0
  if kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 1 200); do
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$server_pid" 2>/dev/null; then
      echo "server $server_pid still running 20 s after SIGTERM: SIGKILL" >&2
      kill -KILL "$server_pid" 2>/dev/null || true
    fi
  fi
  server_status=0
  wait "$server_pid" 2>/dev/null || server_status=$?
  server_pid=""
}

cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# start_server DB LOG: runs the binary on DB in the work folder; sets server_pid and url.
start_server() {
  local port
  port=$(python3 "$here/util.py" free-port)
  (cd "$work" && PORT=$port DB_PATH=$1 exec "$binary" >"$2" 2>&1) &
  server_pid=$!
  url="http://127.0.0.1:$port"
  if ! python3 "$here/util.py" wait "$url" "$server_pid" 30; then
    tail -n 20 "$2" >&2
    exit 1
  fi
}

# The large set is seeded once per seed.py version; a run copies the file.
seed_stamp=$(sha256sum "$here/seed.py" | cut -c1-16)
large_db="$cache/large.db"
ensure_large_cache() {
  if (( ! reseed )) && [ -f "$large_db" ] && [ "$(cat "$large_db.stamp" 2>/dev/null)" = "$seed_stamp" ]; then
    return 0
  fi
  local partial="$cache/large.db.partial" start end
  rm -f "$partial" "$partial-wal" "$partial-shm" "$large_db" "$large_db.stamp"
  echo "seeding the large set into $large_db (once; later runs copy it)" >&2
  start_server "$partial" "$work/seed-server.log"
  start=$(date +%s.%N)
  python3 "$here/seed.py" --url "$url" --set large --conns 128
  end=$(date +%s.%N)
  python3 "$here/seed.py" --url "$url" --check large
  stop_server
  if [ "$server_status" != 0 ]; then
    echo "the seeding server exited with status $server_status" >&2
    exit 1
  fi
  mv "$partial" "$large_db"
  echo "$seed_stamp" >"$large_db.stamp"
  seed_seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.0f", b - a }')
  echo "large seed: $seed_seconds s" >&2
  echo "$seed_seconds" >"$large_db.seconds"
}

db="$work/vantrel.db"
seed_note=""
if (( large )); then
  ensure_large_cache
  cp "$large_db" "$db"
  start_server "$db" "$work/server.log"
  if ! python3 "$here/seed.py" --url "$url" --check large; then
    echo "the cached large set is incomplete on this binary; run again with --reseed" >&2
    exit 1
  fi
  seed_note="large set (cached; seeded in $(cat "$large_db.seconds" 2>/dev/null || echo '?') s)"
else
  start_server "$db" "$work/server.log"
  t0=$(date +%s.%N)
  python3 "$here/seed.py" --url "$url" --set realistic
  python3 "$here/seed.py" --url "$url" --check realistic
  seed_note="realistic set (seeded in $(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s)"
fi
eval "$(python3 "$here/util.py" ids "$url")"
export BENCH_DEPT_IDS BENCH_GL_IDS

# Writing 5 to clear_refs resets VmHWM, so each row shows the peak of its own run.
hwm_note="peak RSS: VmHWM of the server during that run"
echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || hwm_note="peak RSS: VmHWM since the server started (this kernel can't reset it)"

results="$work/results.jsonl"
: >"$results"
for s in "${scenario_list[@]}"; do
  for c in "${conn_list[@]}"; do
    t=$(( c < threads ? c : threads ))
    echo "run: $s, $c connections, $t threads, ${duration} s" >&2
    echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true
    timeout --foreground -k 5 $(( duration + timeout + 30 )) \
      wrk -t "$t" -c "$c" -d "${duration}s" --timeout "${timeout}s" -s "$here/$s.lua" "$url" \
      >"$work/wrk.out" 2>&1 || true
    python3 "$here/util.py" row "$s" "$c" "$work/wrk.out" "$server_pid" >>"$results"
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "the server exited during $s at $c connections; its log ends:" >&2
      tail -n 20 "$work/server.log" >&2
      break 2
    fi
  done
done

report="$work/report.md"
status=0
{
  echo "## Vantrel load benchmark"
  echo
  echo "- binary: $binary ($(git -C "$root" describe --always --dirty 2>/dev/null || echo '?'))"
  echo "- data: $seed_note"
  echo "- wrk: ${duration} s per run, up to $threads threads, time-out ${timeout} s; $ncpu CPUs; $(date -u +%FT%TZ)"
  echo "- $hwm_note"
  echo
  if (( ${#scenario_list[@]} )); then
    python3 "$here/util.py" table "$results" || status=$?
    echo
  fi
  if (( idle > 0 )) && kill -0 "$server_pid" 2>/dev/null; then
    echo "### Idle connections"
    echo
    echo 5 >"/proc/$server_pid/clear_refs" 2>/dev/null || true
    python3 "$here/idle.py" --port "${url##*:}" --pid "$server_pid" --conns "$idle" --seconds 90 || status=3
  fi
} >"$report"
cp "$report" "$cache/last.md"
cat "$report"

stop_server
if [ "$server_status" != 0 ]; then
  echo "the server exited with status $server_status" >&2
  (( status )) || status=1
fi
exit "$status"
