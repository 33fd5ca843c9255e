#!/usr/bin/env bash
# The test suite on PostgreSQL: a private cluster, then the store's PostgreSQL unit tests and the
# whole API suite (every server process on a database of its own in that cluster), in parallel
# as scripts/test.sh runs them on SQLite. The cluster lives in the build folder and is stopped
# (by its PID) on every way out.
#   scripts/ci_postgres.sh [BUILD_DIR]   (default: build, as scripts/test.sh builds it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
"$root/scripts/deps.sh" test

if [ ! -x "$build/tests/api_tests" ]; then
  cmake --preset default -DVANTREL_BUILD_TESTS=ON >/dev/null
  cmake --build --preset default -j "$(nproc)"
fi

# As root the server runs as postgres (or nobody; see pg_cluster.sh), which must reach the
# cluster's folder: when the build folder is closed to it, the cluster goes under /tmp.
cluster="$build/pg-cluster"
scratch=""
if [ "$(id -u)" -eq 0 ]; then
  owner=nobody
  if id postgres >/dev/null 2>&1; then owner=postgres; fi
  if ! runuser -u "$owner" -- test -x "$build"; then
    cluster=$(mktemp -d /tmp/vantrel-pg.XXXXXX)
    scratch=$cluster
    echo "ci_postgres: $build is closed to $owner; the cluster is in $cluster"
  fi
fi

stop_cluster() {
  "$root/scripts/pg_cluster.sh" stop "$cluster" || true
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}
trap stop_cluster EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
url=$("$root/scripts/pg_cluster.sh" start "$cluster")

export VANTREL_TEST_DATABASE_URL="$url"
export VANTREL_TEST_PG_SCRIPT="$root/scripts/pg_cluster.sh"
jobs=$(nproc)
status=0
ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$jobs" -L unit -R '^Pg' ||
  status=1
ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$jobs" -L api || status=1
exit "$status"
