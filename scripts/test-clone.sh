#!/usr/bin/env bash
# The suite of a clone that has only itself: the committed tree is cloned into a fresh temporary
# folder (no ../shared beside it), built with the default data folder (the clone's data/), and its
# C++ suite and Python tests must pass with no test skipped. The cross-check folder, which the
# repository does not hold, is named explicitly: TAVRO_GOLDEN_DIR, else ../shared/golden beside
# this checkout. Where it is absent the tests that compare with it are skipped (each saying so),
# and only those may be.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
wanted=${TAVRO_GOLDEN_DIR:-$root/../shared/golden}
if golden=$(realpath -e "$wanted" 2>/dev/null); then
  may_skip=no
else
  echo "cross-check folder absent ($wanted): the tests that compare with it are skipped" >&2
  golden=$wanted may_skip=yes
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
git clone -q "$root" "$tmp/tavro"
clone=$tmp/tavro
[ ! -e "$tmp/shared" ] || { echo "$tmp/shared exists" >&2; exit 1; }
# Scratch files of the clone's tests in its own folder, apart from other runs on this machine.
mkdir "$tmp/scratch"
export TMPDIR=$tmp/scratch
# Nothing of the environment may point the clone back at another data folder.
unset TAVRO_DATA_DIR
export TAVRO_GOLDEN_DIR=$golden
jobs=${TAVRO_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}

echo "== clone in $clone: C++ suite" >&2
(cd "$clone" && cmake --preset dev -B build/dev -DTAVRO_GOLDEN_DIR="$golden" >/dev/null &&
  cmake --build build/dev -j "$jobs" >/dev/null)
log=$tmp/ctest.log
(cd "$clone" && ctest --test-dir build/dev -j "$jobs" --output-on-failure) 2>&1 | tee "$log" | tail -n 3
grep -q "100% tests passed" "$log" || { echo "the clone's C++ suite failed" >&2; exit 1; }
# ctest lists skipped tests under "did not run" too; a test that could not run at all is
# "Not Run" or "Disabled".
if grep -Eq "\((Not Run|Disabled)\)|\*\*\*Not Run" "$log" ||
  { [ "$may_skip" = no ] && grep -Eq "\(Skipped\)|\[  SKIPPED \]" "$log"; }; then
  grep -E "Skipped|Not Run|Disabled|SKIPPED" "$log" >&2
  echo "tests of the clone were skipped" >&2
  exit 1
fi
scripts/skipped.sh ctest "$clone/build/dev"

echo "== clone in $clone: Python package" >&2
log=$tmp/python.log
(cd "$clone" && scripts/test-python.sh) 2>&1 | tee "$log" | grep -E "passed|failed|error" || true
grep -q "Python package tests passed" "$log" ||
  { tail -n 40 "$log" >&2; echo "the clone's Python tests failed" >&2; exit 1; }
if grep -Eq "[0-9]+ skipped" "$log"; then
  grep -E "[0-9]+ skipped|SKIPPED" "$log" >&2
  echo "Python tests of the clone were skipped" >&2
  exit 1
fi
if [ "$may_skip" = no ]; then
  echo "the clone alone passes the C++ suite and the Python tests, nothing skipped" >&2
else
  echo "the clone alone passes the C++ suite and the Python tests, only the cross-check comparisons skipped" >&2
fi
