#!/usr/bin/env bash
# CI: the dashboard's own unit tests (web/test), then the dashboard in headless Chromium (tests/browser, playwright-core driving the chromium on
# PATH or $CHROMIUM) against the real binary: $VANTREL_BINARY, else the default build's (built
# when missing). Screenshots of each page go to the binary's build folder, screenshots/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh" browser
binary=${VANTREL_BINARY:-$root/build/vantrel}
if [ ! -x "$binary" ]; then
  cmake -S "$root" --preset default >/dev/null
  cmake --build "$root/build" --target vantrel -j "$(nproc)"
fi
echo "== browser"
node --test "$root/web/test"
cd "$root/tests/browser"
npm ci --no-audit --no-fund --prefer-offline --loglevel=error
VANTREL_BINARY=$binary SCREENSHOTS=$(dirname "$binary")/screenshots node --test dashboard.test.mjs
