#!/usr/bin/env bash
# Rewrites the library's expected outputs in tests/expected (the records of the 160 prints, the
# stage dumps of four of them, the all-pairs score matrices) from the current source, built in
# build/dev, and lists what changed. Run it only when a change of results is intended, and say in
# the commit that carries the new files why the results changed.
#
#   scripts/refresh-expected.sh [KIND...]    KIND: records, dumps, codematch, codematch-ex (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh library tool tests
jobs=${TAVRO_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
[ -f build/dev/CMakeCache.txt ] || cmake --preset dev >/dev/null
cmake --build --preset dev -j "$jobs" --target tavro_regress
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(all)
build/dev/tests/regress/tavro_regress --refresh --threads "$jobs" --data data --expected tests/expected \
  "${kinds[@]}"
if command -v git >/dev/null && git rev-parse --git-dir >/dev/null 2>&1; then
  git status --short -- tests/expected
fi
