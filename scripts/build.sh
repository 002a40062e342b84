#!/usr/bin/env bash
# Builds the optimised library and the tool (build/release/src/libtavroapi.so,
# build/release/tools/tavro), asking only for the packages those two need: no tests, no benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh library tool
cmake --preset release
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)"
echo "built: $(ls build/release/src/libtavroapi.so.*.*.*)" >&2
