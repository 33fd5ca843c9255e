#!/usr/bin/env bash
# Builds the Debian package in build-pkg/, installs it, runs the installed binary (health
# check, SIGTERM, exit status 0), verifies the systemd unit and removes the package again.
# Runs as root on a fresh Debian 12; installs what it needs when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
[ "$(id -u)" -eq 0 ] || { echo "ci_package.sh installs a package: run it as root" >&2; exit 1; }

need=()
for p in dpkg-dev curl python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}" >&2
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >&2
fi
scripts/deps.sh run

fail() { echo "ci_package: FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
pid=""
installed=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  if [ -n "$installed" ]; then dpkg --purge vantrel >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== build and package"
rm -rf build-pkg
# RelWithDebInfo: the optimisation level the test suite runs at; cpack strips the debug info.
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build build-pkg -j "$(nproc)"
(cd build-pkg && cpack -G DEB >/dev/null)
deb=$(ls build-pkg/vantrel_*.deb)
echo "$deb"

echo "== package contents"
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for f in ./usr/bin/vantrel ./usr/lib/systemd/system/vantrel.service \
  ./usr/share/doc/vantrel/README.md ./usr/share/doc/vantrel/openapi.yaml \
  ./usr/share/doc/vantrel/examples/load_month.py; do
  grep -qx "$f" "$work/files" || fail "$f missing from the package"
done
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
grep -q 'libsqlite3-0' <<<"$depends" || fail "no dependency on libsqlite3-0"
grep -q 'libutf8proc2' <<<"$depends" || fail "no dependency on libutf8proc2"
grep -q 'libssl3' <<<"$depends" || fail "no dependency on libssl3"

echo "== cmake --install layout"
cmake --install build-pkg --prefix "$work/prefix" >/dev/null
for f in bin/vantrel lib/systemd/system/vantrel.service share/doc/vantrel/openapi.yaml; do
  [ -e "$work/prefix/$f" ] || fail "cmake --install left out $f"
done

echo "== install"
dpkg -i "$deb"
installed=1
[ -x /usr/bin/vantrel ] || fail "/usr/bin/vantrel not installed"
unit=/usr/lib/systemd/system/vantrel.service
grep -qx 'ExecStart=/usr/bin/vantrel' "$unit" || fail "ExecStart does not name /usr/bin/vantrel"

echo "== run the installed binary"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
DB_PATH="$work/vantrel.db" PORT="$port" /usr/bin/vantrel >"$work/log" 2>&1 &
pid=$!
health=""
for _ in $(seq 100); do
  health=$(curl -s --max-time 2 "http://127.0.0.1:$port/api/v1/health" || true)
  [ -n "$health" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ "$health" = '{"status":"ok"}' ] || { cat "$work/log" >&2; fail "health answered '$health'"; }
echo "health: $health"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
cat "$work/log"
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
grep -q '"msg":"shutting down gracefully"' "$work/log" || fail "no shutdown line in the log"

if command -v systemd-analyze >/dev/null; then
  echo "== systemd-analyze verify"
  # Without systemd as init (containers) the verifier also reports on its own environment;
  # only lines that name the unit file count.
  out=$(systemd-analyze verify "$unit" 2>&1 || true)
  [ -z "$out" ] || echo "$out"
  if grep -E "vantrel\.service" <<<"$out" | grep -qvE 'Failed to .*(cgroup|bus|/proc|/sys)'; then
    fail "systemd-analyze reports problems in vantrel.service"
  fi
fi

echo "== remove"
dpkg -r vantrel
[ ! -e /usr/bin/vantrel ] || fail "/usr/bin/vantrel still there after dpkg -r"
[ ! -e "$unit" ] || fail "$unit still there after dpkg -r"
dpkg --purge vantrel
installed=""
leftovers=$(find /etc/systemd/system -name 'vantrel.service' 2>/dev/null || true)
[ -z "$leftovers" ] || fail "unit links left after purge: $leftovers"
echo "ci_package: 1 passed, 0 failed"
