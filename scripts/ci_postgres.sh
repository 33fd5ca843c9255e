#!/usr/bin/env bash
# The PostgreSQL engine's tests against a private cluster: the store's engine tests, several
# instances on one database, and the database stopped under a running instance. The cluster
# lives in the build folder and is stopped (by its PID) on every way out.
#   scripts/ci_postgres.sh [BUILD_DIR]   (default: build, as scripts/test.sh builds it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")
"$root/scripts/deps.sh" test

cluster="$build/pg-cluster"
trap '"$root/scripts/pg_cluster.sh" stop "$cluster" || true' EXIT
url=$("$root/scripts/pg_cluster.sh" start "$cluster")

export VANTREL_TEST_DATABASE_URL="$url"
export VANTREL_TEST_PG_SCRIPT="$root/scripts/pg_cluster.sh"
"$build/tests/unit_tests" --gtest_filter='Pg*'
"$build/tests/api_tests" --gtest_filter='Pg*'
