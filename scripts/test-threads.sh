#!/usr/bin/env bash
# Builds the ThreadSanitizer preset (tsan) from scratch and runs the whole test suite in it. Its
# thread tests extract every shared print and match the cross-check records on every core at
# once and compare the results with those of one call at a time; any data race the sanitizer sees
# fails the test (TSAN_OPTIONS=halt_on_error=1). About three minutes on a few cores.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh library tool tests clang
jobs=$(nproc 2>/dev/null || echo 2)
dir=build/test-tsan
echo "== tsan build in $dir" >&2
rm -rf "$dir"
cmake --preset tsan -B "$dir"
cmake --build "$dir" -j "$jobs"
# The sanitizer's shadow memory wants the address layout of a kernel with less address-space
# randomisation than some have; running without randomisation avoids its refusal to start, where
# the machine allows that.
norandom=()
setarch "$(uname -m)" -R true 2>/dev/null && norandom=(setarch "$(uname -m)" -R)
"${norandom[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs"
scripts/skipped.sh ctest "$dir"
echo "all tests passed under ThreadSanitizer" >&2
