#!/usr/bin/env bash
# CI: builds the micro benchmarks and runs each one briefly, so they keep building and their
# set-up checks (each benchmark checks its first result) keep passing. Timings are printed,
# never judged.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"

status=0
for b in build-bench/bench/*_bench; do
  # libbenchmark 1.7 takes the minimum time as a plain number of seconds.
  if ! out=$("$b" --benchmark_min_time=0.01 2>&1); then
    echo "$out"
    echo "ci_bench: $b failed"
    status=1
    continue
  fi
  echo "$out"
  if grep -q "ERROR OCCURRED" <<<"$out"; then
    echo "ci_bench: a benchmark of $b failed its set-up check"
    status=1
  fi
done
exit "$status"
