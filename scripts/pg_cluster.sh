#!/usr/bin/env bash
# A private PostgreSQL 15 cluster for the tests, in a folder of the build tree.
#   scripts/pg_cluster.sh start DIR   initdb in DIR (made anew), start the server on a free
#                                     loopback port, print the URL (also in DIR/url)
#   scripts/pg_cluster.sh stop DIR    stop that server, by the PID in its postmaster.pid
#   scripts/pg_cluster.sh restart DIR stop and start it again on the same port (fault tests)
#   scripts/pg_cluster.sh resume DIR  start a stopped cluster again on the same port
#   scripts/pg_cluster.sh crash DIR   end the server at once, as a crash would (immediate
#                                     shutdown: no checkpoint, recovery at the next start)
# As root the server runs as the postgres system user (or nobody): PostgreSQL refuses root.
# PG_FSYNC=on makes the server sync its writes as in production (the benchmarks); the default,
# off, spares the tests the disk's flushes. PG_OPTIONS adds server flags ("-c name=value ...").
# Authentication is "trust" on loopback only; the cluster holds test data and nothing else.
set -euo pipefail

bin=${PG_BIN:-/usr/lib/postgresql/15/bin}
cmd=${1:?usage: $0 start|stop|restart|resume|crash DIR}
dir=$(realpath -m "${2:?usage: $0 start|stop|restart|resume|crash DIR}")

user=""
if [ "$(id -u)" -eq 0 ]; then
  if id postgres >/dev/null 2>&1; then user=postgres; else user=nobody; fi
fi
as_owner() {
  if [ -n "$user" ]; then runuser -u "$user" -- "$@"; else "$@"; fi
}

# A port nothing listens on now (a race with another starter only makes the start fail).
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return 0
    fi
  done
  return 1
}

server_start() {
  local port=$1
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-p $port -k $dir -c listen_addresses=127.0.0.1 -c max_connections=300 -c fsync=${PG_FSYNC:-off} ${PG_OPTIONS:-}" \
    start >/dev/null
}

# Sends `signal` to the server and waits (30 s at most) for it to end: INT is the fast
# shutdown (sessions ended, data kept), QUIT the immediate one (as a crash: recovery at the
# next start).
server_signal() {
  local pidfile="$dir/data/postmaster.pid"
  [ -f "$pidfile" ] || return 0
  local pid
  pid=$(head -1 "$pidfile")
  kill "-$1" "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  echo "postgres $pid did not stop" >&2
  return 1
}

server_stop() {
  server_signal INT
}

case "$cmd" in
  start)
    server_stop || true
    rm -rf "$dir"
    mkdir -p "$dir"
    [ -n "$user" ] && chown "$user" "$dir"
    as_owner "$bin/initdb" -D "$dir/data" -U vantrel --auth=trust -E UTF8 --locale=C \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # Another process may take the port between the check and the bind: try a few.
    started=""
    for _ in 1 2 3 4 5; do
      port=$(free_port)
      if server_start "$port"; then started=1; break; fi
    done
    [ -n "$started" ] || { cat "$dir/server.log" >&2; exit 1; }
    echo "$port" >"$dir/port"
    echo "postgresql://vantrel@127.0.0.1:$port/postgres" | tee "$dir/url"
    ;;
  stop)
    server_stop
    ;;
  restart)
    server_stop
    server_start "$(cat "$dir/port")"
    ;;
  resume)
    server_start "$(cat "$dir/port")"
    ;;
  crash)
    server_signal QUIT
    ;;
  *)
    echo "usage: $0 start|stop|restart|resume|crash DIR" >&2
    exit 2
    ;;
esac
