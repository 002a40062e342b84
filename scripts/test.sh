#!/usr/bin/env bash
# Builds from scratch and runs the whole test suite twice: in the normal build, then with
# AddressSanitizer and UndefinedBehaviorSanitizer (any report fails the run).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
jobs=$(nproc 2>/dev/null || echo 2)

for preset in dev asan; do
  dir=build/test-$preset
  echo "== $preset build in $dir" >&2
  rm -rf "$dir"
  cmake --preset "$preset" -B "$dir"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs"
done
echo "all tests passed in the normal and the sanitizer build" >&2
