#!/usr/bin/env bash
# CI: builds the fuzz preset and runs every fuzz target in build-fuzz/fuzz for a fixed time
# (FUZZ_SECONDS, default 30) on a scratch copy of its seed corpus. A crash, a leak, undefined
# behaviour, a time-out or a target that fails to start fails the run; the failing inputs are
# kept in build-fuzz/fuzz-artifacts/<target>/.
#
# A target finds its seeds in fuzz/corpus/<name> or fuzz/corpus/<first word of name> (name
# without "_fuzz": json_reader_fuzz uses fuzz/corpus/json), its dictionary in fuzz/<name>.dict
# or fuzz/<first word>.dict, and extra libFuzzer flags in fuzz/<target>.flags.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-30}
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

# On tmpfs where there is one; the targets' own temporary files go there too (TMPDIR), so a
# target that dies leaves nothing behind.
shm=/tmp
[[ -d /dev/shm && -w /dev/shm ]] && shm=/dev/shm
scratch=$(mktemp -d "$shm/vantrel-ci-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

targets=()
for bin in build-fuzz/fuzz/*_fuzz; do
  [[ -f $bin && -x $bin ]] && targets+=("$bin")
done
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets in build-fuzz/fuzz" >&2
  exit 1
fi

first_existing() {
  for candidate in "$@"; do
    if [[ -e $candidate ]]; then
      echo "$candidate"
      return
    fi
  done
}

# Every target runs at once (each is single-threaded), each in a folder of its own; the results
# are read back in order afterwards.
run_target() {
  local bin=$1 target name word seeds dict work
  target=$(basename "$bin")
  name=${target%_fuzz}
  word=${name%%_*}
  seeds=$(first_existing "fuzz/corpus/$name" "fuzz/corpus/$word")
  dict=$(first_existing "fuzz/$name.dict" "fuzz/$word.dict")
  work="$scratch/$target"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  [[ -n $seeds ]] && cp -r "$seeds/." "$work/corpus/"

  local flags=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
               -artifact_prefix="$work/artifacts/")
  [[ -n $dict ]] && flags+=(-dict="$dict")
  if [[ -f fuzz/$target.flags ]]; then
    local extra
    read -ra extra <<<"$(grep -v '^#' "fuzz/$target.flags" | tr '\n' ' ')"
    flags+=("${extra[@]}")
  fi
  echo "== $target: ${seconds}s, seeds ${seeds:-none}, dictionary ${dict:-none}"
  if TMPDIR="$work/tmp" "$bin" "${flags[@]}" "$work/corpus" >"$work/log" 2>&1; then
    echo ok >"$work/status"
  else
    echo failed >"$work/status"
  fi
}

pids=()
for bin in "${targets[@]}"; do
  run_target "$bin" &
  pids+=("$!")
done
for pid in "${pids[@]}"; do
  wait "$pid" || true
done

failed=()
summary=()
for bin in "${targets[@]}"; do
  target=$(basename "$bin")
  work="$scratch/$target"
  if [[ $(cat "$work/status" 2>/dev/null) == ok ]]; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
    summary+=("$target ${runs:-?}")
  else
    echo "== $target FAILED"
    tail -n 80 "$work/log"
    kept="build-fuzz/fuzz-artifacts/$target"
    mkdir -p "$kept"
    cp -r "$work/artifacts/." "$kept/" 2>/dev/null || true
    cp "$work/log" "$kept/log"
    echo "   failing inputs and the log are in $kept"
    failed+=("$target")
    summary+=("$target FAILED")
  fi
done

echo "== executions per target"
printf '   %s\n' "${summary[@]}"
if ((${#failed[@]} > 0)); then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
