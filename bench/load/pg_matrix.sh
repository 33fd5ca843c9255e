#!/usr/bin/env bash
# The PostgreSQL benchmark matrix: nginx as the load balancer in front of 1 and of 3 Vantrel
# instances on one local PostgreSQL, beside the Node.js peer of the shared load harness.
#
#   bench/load/pg_matrix.sh [BINARY] [--duration S] [--repeats N] [--conns LIST]
#                           [--commit-conns LIST] [--pool N] [--fsync on|off] [--no-peer]
#                           [--peer-cluster N] [--pin auto|off] [--dir DIR] [--keep]
#                           [--only report,cached,ingest,commit]
#
# Starts, in a folder under build/pg-matrix (or DIR): a private PostgreSQL 15 cluster
# (scripts/pg_cluster.sh, fsync on by default, synchronous_commit on), three instances of
# BINARY (default build/vantrel) with DATABASE_URL and DB_POOL_SIZE on loopback ports, the
# harness's Node.js peer on its own SQLite file, and one nginx with three front ports: one
# instance, all three (round robin, keep-alive to the upstreams), and the peer. Seeds through
# the API with the harness's seed.py, then measures with wrk and the harness's scenarios.lua:
#   report   report_rot at each of --conns (default 16,128) through 1 instance, 3 instances
#            and the peer, with one more connection doing ingest_rot beside it all the time,
#            so that the data version keeps moving and the answer caches mostly miss
#   report on one key, nothing writing (the cache hits), through 1 instance and the peer
#   ingest   ingest_rot at each of --conns through 1 and 3 instances
#   commit   ingest_rot through 1 instance at each of --commit-conns (default 1,16,128), with
#            synchronous_commit on and off in turn (off: no wait for the WAL flush, the most
#            that sharing flushes in the application could gain)
# --only runs the named parts of these four alone (cached: the report on one key).
# The systems take turns run by run (who goes first rotates); each cell runs --repeats times
# (default 2) for --duration seconds (default 10). Every run records the CPU time of the
# instances, of postgres (postmaster and backends) and of nginx from /proc, and the WAL
# flushes from pg_stat_wal. Prints the tables (also in the run folder's matrix.md, and
# build/pg-matrix/LAST.md).
#
# With 15 CPUs or more (--pin auto) the processes are pinned: instance i on CPUs 2i and 2i+1,
# the peer on CPUs 0-1 (the first instance's), postgres on 6-10, nginx (2 workers) on 11-12,
# wrk on 13-14. Otherwise nothing is pinned. Everything this script starts is stopped by its
# PID on every exit; the cluster by the PID in its postmaster.pid (pg_cluster.sh stop).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
harness=${BENCH_HARNESS:-$(cd "$root/../shared/bench" 2>/dev/null && pwd || echo /work/shared/bench)}
binary="$root/build/vantrel"
duration=10 repeats=2 conns=16,128 commit_conns=1,16,128 pool=16 fsync=on peer=1 peer_cluster=0
pin=auto dir="$root/build/pg-matrix" keep=0 only=report,cached,ingest,commit
while (($#)); do
  case "$1" in
    --duration) duration=$2; shift ;;
    --repeats) repeats=$2; shift ;;
    --conns) conns=$2; shift ;;
    --commit-conns) commit_conns=$2; shift ;;
    --pool) pool=$2; shift ;;
    --fsync) fsync=$2; shift ;;
    --no-peer) peer=0 ;;
    --peer-cluster) peer_cluster=$2; shift ;;
    --pin) pin=$2; shift ;;
    --dir) dir=$2; shift ;;
    --keep) keep=1 ;;
    --only) only=$2; shift ;;
    -h | --help) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "pg_matrix.sh: unknown option $1" >&2; exit 2 ;;
    *) binary=$(realpath "$1") ;;
  esac
  shift
done
for tool in wrk nginx psql taskset python3; do
  command -v "$tool" >/dev/null || { echo "pg_matrix.sh: $tool not found (scripts/deps.sh bench)" >&2; exit 1; }
done
[[ -x $binary ]] || { echo "pg_matrix.sh: no binary $binary (build the vantrel target)" >&2; exit 1; }
[[ -f $harness/lib/scenarios.lua ]] || { echo "pg_matrix.sh: no load harness at $harness (BENCH_HARNESS)" >&2; exit 1; }
IFS=, read -r -a conn_list <<<"$conns"
IFS=, read -r -a commit_list <<<"$commit_conns"
util="python3 $harness/lib/util.py"
helper="python3 $here/pg_matrix.py"

ncpu=$(nproc)
if [[ $pin == auto && $ncpu -ge 15 ]]; then
  inst_cpus=(0-1 2-3 4-5) peer_cpus=0-1 pg_cpus=6-10 nginx_cpus=11-12 wrk_cpus=13-14 wrk_threads=2
  layout="pinned: instances on CPUs 0-1, 2-3, 4-5 (2 each), Node peer on 0-1, postgres on 6-10 (5), nginx on 11-12 (2 workers), wrk on 13-14 (2 threads)"
else
  all="0-$((ncpu - 1))"
  inst_cpus=("$all" "$all" "$all") peer_cpus=$all pg_cpus=$all nginx_cpus=$all wrk_cpus=$all
  wrk_threads=$((ncpu / 3 > 0 ? ncpu / 3 : 1))
  layout="not pinned: every process on all $ncpu CPUs"
fi

mkdir -p "$dir"
work=$(mktemp -d "$(realpath "$dir")/run-XXXXXX")
chmod 755 "$work" # the cluster's server runs as the postgres user when this runs as root
jsonl="$work/records.jsonl"
: >"$jsonl"

pids=()
pg_started=0
stop_pid() { # SIGTERM, up to 20 s, then SIGKILL
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 200; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[$i]}"; done
  ((pg_started)) && "$root/scripts/pg_cluster.sh" stop "$work/pg" || true
  if ((keep)); then echo "run folder kept: $work" >&2; else rm -rf "$work/pg" "$work"/*.db*; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== $layout; run folder $work"
echo "== PostgreSQL (fsync=$fsync, synchronous_commit on)"
pg_started=1
url=$(PG_FSYNC=$fsync taskset -c "$pg_cpus" "$root/scripts/pg_cluster.sh" start "$work/pg")
postmaster=$(head -1 "$work/pg/data/postmaster.pid")

inst_pids=() inst_ports=()
for i in 0 1 2; do
  port=$($util freeport)
  (DATABASE_URL=$url DB_POOL_SIZE=$pool PORT=$port HOST=127.0.0.1 \
    exec taskset -c "${inst_cpus[$i]}" "$binary") >"$work/instance$i.log" 2>&1 &
  pids+=($!) inst_pids+=($!) inst_ports+=("$port")
  $util wait "http://127.0.0.1:$port/api/v1/health" 60 "$!" ||
    { tail -20 "$work/instance$i.log" >&2; exit 1; }
done
echo "   instances: PIDs ${inst_pids[*]} on ports ${inst_ports[*]}, DB_POOL_SIZE=$pool"

peer_pid="" peer_port=""
if ((peer)); then
  # The harness keeps the peer and its node_modules in its state folder, outside the project.
  state=${BENCH_STATE:-${TMPDIR:-/tmp}/vantrel-bench}
  if [[ ! -d $state/peer-node/node_modules/better-sqlite3 ]]; then
    echo "== installing the peer's dependencies in $state/peer-node (npm ci)"
    mkdir -p "$state/peer-node"
    cp -r "$harness/peer-node/." "$state/peer-node/"
    chmod -R u+w "$state/peer-node"
    (cd "$state/peer-node" && npm ci --no-audit --no-fund >/dev/null)
  fi
  peer_args=""
  ((peer_cluster > 0)) && peer_args="--cluster $peer_cluster"
  peer_port=$($util freeport)
  # shellcheck disable=SC2086
  (cd "$state/peer-node" && PORT=$peer_port DB_PATH=$work/peer.db HOST=127.0.0.1 \
    exec taskset -c "$peer_cpus" node server.js $peer_args) >"$work/peer.log" 2>&1 &
  pids+=($!) peer_pid=$!
  $util wait "http://127.0.0.1:$peer_port/api/v1/health" 30 "$peer_pid" || { tail -20 "$work/peer.log" >&2; exit 1; }
fi

# One nginx, three front ports: the first instance, all three, the peer.
lb1=$($util freeport) lb3=$($util freeport) lbpeer=$($util freeport)
mkdir -p "$work/nginx/tmp"
upstream() { # NAME PORT...
  local name=$1 p
  shift
  echo "  upstream $name {"
  for p in "$@"; do echo "    server 127.0.0.1:$p;"; done
  echo "    keepalive 256;"
  echo "  }"
}
front() { # PORT UPSTREAM
  cat <<EOF
  server {
    listen 127.0.0.1:$1 reuseport;
    location / {
      proxy_pass http://$2;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
EOF
}
{
  cat <<EOF
user $(id -un);
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
EOF
  upstream one "${inst_ports[0]}"
  upstream three "${inst_ports[@]}"
  ((peer)) && upstream peer "$peer_port"
  front "$lb1" one
  front "$lb3" three
  ((peer)) && front "$lbpeer" peer
  echo "}"
} >"$work/nginx/nginx.conf"
taskset -c "$nginx_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" \
  -g 'daemon off;' >"$work/nginx/stdout.log" 2>&1 &
pids+=($!) nginx_pid=$!
$util wait "http://127.0.0.1:$lb3/api/v1/health" 10 "$nginx_pid" || { cat "$work/nginx/error.log" >&2; exit 1; }

set_sync() { # on|off
  psql "$url" -qAtc "alter system set synchronous_commit = $1" -c "select pg_reload_conf()" >/dev/null
  sleep 0.5
}
echo "== seeding through the API (harness seed.py; synchronous_commit off meanwhile)"
set_sync off
echo "   vantrel: $(python3 "$harness/seed.py" --url "http://127.0.0.1:$lb1")"
report="/api/v1/variance?year=2026&period=3&dept=ENG"
$util get "http://127.0.0.1:$lb3$report" "$work/report.vantrel.json" >/dev/null
if ((peer)); then
  echo "   peer:    $(python3 "$harness/seed.py" --url "http://127.0.0.1:$lbpeer")"
  $util get "http://127.0.0.1:$lbpeer$report" "$work/report.peer.json" >/dev/null
  cmp -s "$work/report.vantrel.json" "$work/report.peer.json" && same=yes || same=no
  echo "   report bodies of Vantrel and the peer identical: $same"
fi
set_sync on

declare -A port_of=([lb1]=$lb1 [lb3]=$lb3 [peer]=$lbpeer)
declare -A pids_of=([lb1]=${inst_pids[0]} [lb3]=$(IFS=,; echo "${inst_pids[*]}") [peer]="")
declare -A ports_of=([lb1]=${inst_ports[0]} [lb3]=$(IFS=,; echo "${inst_ports[*]}") [peer]="")
measure() { # SYSTEM SCENARIO CONNS REP SETTING WRITER SECONDS [record]
  local sys=$1 line
  line=$($helper run system="$sys" scenario="$2" conns="$3" rep="$4" setting="$5" writer="$6" \
    duration="$7" port="${port_of[$sys]}" harness="$harness" wrk_cpus="$wrk_cpus" \
    wrk_threads="$wrk_threads" pg_url="$url" instances="${pids_of[$sys]}" \
    instance_ports="${ports_of[$sys]}" postmaster="$postmaster" nginx="$nginx_pid" \
    peer="$([[ $sys == peer ]] && echo "$peer_pid")")
  [[ ${8:-} == record ]] || return 0
  echo "$line" >>"$jsonl"
  $helper show "$line"
}
# Runs every system of the list once per repeat, the first one rotating.
cell() { # SCENARIO CONNS SETTING WRITER SYSTEM...
  local scen=$1 c=$2 setting=$3 writer=$4 rep k n
  shift 4
  local systems=("$@")
  n=${#systems[@]}
  for ((rep = 1; rep <= repeats; rep++)); do
    for ((k = 0; k < n; k++)); do
      measure "${systems[$(((k + rep - 1) % n))]}" "$scen" "$c" "$rep" "$setting" "$writer" "$duration" record
    done
  done
}

part() { [[ ,$only, == *,$1,* ]]; }
report_systems=(lb1 lb3)
((peer)) && report_systems+=(peer)
echo "== warm-up (3 s each)"
for sys in "${report_systems[@]}"; do measure "$sys" report_rot 16 0 "" 1 3; done
for sys in lb1 lb3; do measure "$sys" ingest_rot 16 0 "" 0 3; done

if part report; then
  echo "== report: report_rot with one ingest connection beside it"
  for c in "${conn_list[@]}"; do cell report_rot "$c" "with 1 writer" 1 "${report_systems[@]}"; done
fi
if part cached; then
  echo "== report on one key (the answer cache hits): report, nothing writing"
  report_fixed=(lb1)
  ((peer)) && report_fixed+=(peer)
  for c in "${conn_list[@]}"; do cell report "$c" "nothing writing" 0 "${report_fixed[@]}"; done
fi
if part ingest; then
  echo "== ingest: ingest_rot"
  for c in "${conn_list[@]}"; do cell ingest_rot "$c" "synchronous_commit=on" 0 lb1 lb3; done
fi
if part commit; then
  echo "== commit: ingest_rot through one instance, synchronous_commit on and off in turn"
  for c in "${commit_list[@]}"; do
    for ((rep = 1; rep <= repeats; rep++)); do
      order=(on off)
      ((rep % 2)) || order=(off on)
      for s in "${order[@]}"; do
        set_sync "$s"
        measure lb1 ingest_rot "$c" "$rep" "synchronous_commit=$s" 0 "$duration" record
      done
    done
  done
  set_sync on
fi

commit=$(git -C "$root" log -1 --format='%h %s' | cut -c1-100)
dirty=$(git -C "$root" status --porcelain --untracked-files=no | grep -q . && echo " (+ local changes)" || true)
pgver=$(psql "$url" -Atc "show server_version")
buffers=$(psql "$url" -Atc "show shared_buffers")
peer_note=""
((peer)) && peer_note="; peer: node server.js $peer_args (harness peer-node, better-sqlite3, synchronous FULL), report bodies identical: $same"
python3 - "$jsonl" <<EOF
import json, os, time
cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
meta = {
    "kind": "meta",
    "commit": """$commit$dirty""",
    "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
    "machine": f"$ncpu CPUs ({cpu}), shared; load average at the end {open('/proc/loadavg').read().split()[0]}",
    "layout": """$layout""",
    "settings": "PostgreSQL $pgver, fsync=$fsync, synchronous_commit on (except where the setting says off), "
                "shared_buffers $buffers; DB_POOL_SIZE=$pool per instance; nginx round robin, keep-alive to "
                "the upstreams; wrk $wrk_threads threads; $repeats runs of ${duration} s per cell, systems in turn"
                """$peer_note""",
}
with open("$jsonl", "a") as f:
    f.write(json.dumps(meta) + "\n")
EOF
echo
$helper table "$jsonl" | tee "$work/matrix.md"
cp "$work/matrix.md" "$dir/LAST.md"
cp "$jsonl" "$dir/LAST.jsonl"
