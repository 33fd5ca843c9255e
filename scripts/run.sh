#!/usr/bin/env bash
# Builds the service and runs it on its defaults (vantrel.db in the working directory, port
# 8080), or on DB_PATH and PORT when they are set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" run
cmake -S "$root" --preset default -DVANTREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build" --target vantrel -j "$(nproc)"
exec "$root/build/vantrel"
