#!/usr/bin/env bash
# CI: fails when any C++ file of the project differs from what clang-format makes of it (the
# style is .clang-format at the root); prints the files and the first lines of their diffs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
format=${CLANG_FORMAT:-clang-format}
command -v "$format" >/dev/null || { echo "ci_format: $format not found" >&2; exit 1; }

mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')
bad=()
for f in "${files[@]}"; do
  if ! diff -q <("$format" --style=file "$f") "$f" >/dev/null; then
    bad+=("$f")
  fi
done
if ((${#bad[@]} > 0)); then
  echo "clang-format differs in ${#bad[@]} file(s):" >&2
  for f in "${bad[@]}"; do
    echo "== $f" >&2
    diff -u "$f" <("$format" --style=file "$f") | head -n 20 >&2 || true
  done
  exit 1
fi
echo "clang-format: ${#files[@]} files clean"
