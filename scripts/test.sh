#!/usr/bin/env bash
# Builds everything and runs every unit and API test; exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" test
cd "$root"
cmake --preset default -DVANTREL_BUILD_TESTS=ON >/dev/null
cmake --build --preset default -j "$(nproc)"
ctest --preset default -j "$(nproc)"
