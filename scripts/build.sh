#!/usr/bin/env bash
# Builds the optimised library (build/release/src/libtavroapi.so).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)"
echo "built: $(ls build/release/src/libtavroapi.so.*.*.*)" >&2
