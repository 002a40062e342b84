#!/usr/bin/env bash
# Builds from scratch and runs the whole test suite twice: in the normal build, then with
# AddressSanitizer and UndefinedBehaviorSanitizer (any report fails the run); then the matcher's
# tests once more with its portable kernels.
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
# The matcher's portable kernels (what non-x86 builds compile) against the same tests.
dir=build/test-portable
echo "== portable matcher kernels in $dir" >&2
rm -rf "$dir"
cmake --preset dev -B "$dir" -DTAVRO_PORTABLE_KERNELS=ON
cmake --build "$dir" -j "$jobs" --target tavro_match_tests
"$dir/tests/match/tavro_match_tests"
echo "all tests passed in the normal and the sanitizer build, and with the portable matcher kernels" >&2
