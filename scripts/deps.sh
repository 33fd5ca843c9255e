#!/usr/bin/env bash
# Installs the Debian 12 packages the build needs, only those that are missing.
#   scripts/deps.sh run     compiler, CMake, Ninja and the libraries of the service
#   scripts/deps.sh test    the above plus GoogleTest, the sqlite3 shell and promtool (the
#                           Prometheus text parser that checks GET /metrics) used by the tests
#                           (the test and ci profiles also install the PostgreSQL 15 server
#                           for scripts/pg_cluster.sh)
#   scripts/deps.sh ci      the above plus clang-14/libFuzzer and Google Benchmark
#   scripts/deps.sh bench   only what the load benchmarks run: wrk, Python 3, and for the
#                           PostgreSQL matrix (bench/load/pg_matrix.sh) nginx and PostgreSQL 15
#   scripts/deps.sh browser the dashboard's browser tests: Chromium (and Node.js with npm)
# Every profile adds Node.js and npm (the dashboard's build; the benchmarks' Node.js peer) unless
# npm is on PATH already.
set -euo pipefail

profile=${1:-run}
pkgs=(g++ cmake ninja-build libsqlite3-dev libpq-dev libboost1.81-dev libutf8proc-dev libssl-dev)
case "$profile" in
  run) ;;
  test) pkgs+=(libgtest-dev sqlite3 procps tzdata prometheus postgresql-15 openssl) ;;
  ci) pkgs+=(libgtest-dev sqlite3 procps tzdata prometheus postgresql-15 openssl clang-14 libclang-rt-14-dev libbenchmark-dev clang-format) ;;
  bench) pkgs=(wrk python3 nginx postgresql-15) ;;
  browser) pkgs=(chromium) ;;
  *) echo "usage: $0 run|test|ci|bench|browser" >&2; exit 2 ;;
esac
if ! command -v npm >/dev/null 2>&1; then
  pkgs+=(nodejs npm)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "missing packages (run as root): ${missing[*]}" >&2; exit 1; }
  sudo=sudo
fi
echo "installing: ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
