#!/usr/bin/env bash
# Checks the documents against the service: lints docs/openapi.yaml, checks it against the
# router and the live answers, runs the README quickstart and the example. Runs as root on a
# fresh Debian 12 (installs what it needs when missing); exits non-zero when a check fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Pinned linter; this version runs on Node 18.17 and later.
redocly_version=1.34.21
py=/usr/bin/python3

need=()
for p in python3 python3-yaml python3-jsonschema curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi

scripts/deps.sh run
cmake --preset default >/dev/null
cmake --build --preset default --target vantrel -j "$(nproc)"
export VANTREL_BINARY="$root/build/vantrel"

redocly="$root/build-docs/node_modules/.bin/redocly"
if [ "$("$redocly" --version 2>/dev/null || true)" != "$redocly_version" ]; then
  mkdir -p build-docs
  npm install --prefix build-docs --no-audit --no-fund --loglevel=error \
    "@redocly/cli@$redocly_version" >&2
fi
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true PYTHONDONTWRITEBYTECODE=1

passed=0
failed=0
failures=()
check() {
  local name=$1
  shift
  echo "== $name"
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    failures+=("$name")
  fi
}

check "openapi lint" "$redocly" lint --config tests/docs/redocly.yaml --format=stylish docs/openapi.yaml
check "openapi against router and answers" "$py" tests/docs/openapi_test.py
check "README quickstart and endpoint table" "$py" tests/docs/readme_quickstart.py
check "example month" "$py" tests/docs/example_test.py

[ $failed -eq 0 ] || echo "failed: ${failures[*]}"
echo "ci_docs: $passed passed, $failed failed"
[ $failed -eq 0 ]
