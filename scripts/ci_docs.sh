#!/usr/bin/env bash
# Checks the documents against the service: lints docs/openapi.yaml, checks it against the
# router and the live answers, runs the README quickstart and the example, each directly and
# through a validating proxy (Prism) that fails the check on any request or answer breaking
# the document. Runs as root on a fresh Debian 12 (installs what it needs when missing); exits
# non-zero when a check fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# The linter and the proxy are pinned by tests/docs/package-lock.json (versions that run on
# Node 18.20 and later) and installed with npm ci into build-docs/npm, again only when the
# lock file changes.
py=/usr/bin/python3
tools=build-docs/npm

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

if ! cmp -s tests/docs/package-lock.json "$tools/node_modules/.installed-lock.json"; then
  rm -rf "$tools"
  mkdir -p "$tools"
  cp tests/docs/package.json tests/docs/package-lock.json "$tools/"
  (cd "$tools" && npm ci --no-audit --no-fund --loglevel=error >&2)
  cp tests/docs/package-lock.json "$tools/node_modules/.installed-lock.json"
fi
redocly="$root/$tools/node_modules/.bin/redocly"
# The Python tests start the proxy in front of each service they run and stop it by its PID.
export VANTREL_PRISM="$root/$tools/node_modules/.bin/prism"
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
check "openapi against router and answers, direct and proxied" "$py" tests/docs/openapi_test.py
check "README quickstart and endpoint table" "$py" tests/docs/readme_quickstart.py
check "example month" "$py" tests/docs/example_test.py

[ $failed -eq 0 ] || echo "failed: ${failures[*]}"
echo "ci_docs: $passed passed, $failed failed"
[ $failed -eq 0 ]
