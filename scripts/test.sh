#!/usr/bin/env bash
# Builds from scratch and runs the whole test suite twice: in the normal build, then with
# AddressSanitizer and UndefinedBehaviorSanitizer (any report fails the run); then the tests of
# the subsystems with kernels, and most of the expected outputs, once more with the reference
# kernels only.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh library tool tests bench
jobs=$(nproc 2>/dev/null || echo 2)
# The tool's store tests run on PostgreSQL too, against a throw-away server, where one is
# installed (TAVRO_REQUIRE_POSTGRES=1 makes its absence a failure).
with_postgres=()
if command -v initdb >/dev/null || compgen -G "/usr/lib/postgresql/*/bin/initdb" >/dev/null; then
  with_postgres=(scripts/with-postgres.sh)
elif [ "${TAVRO_REQUIRE_POSTGRES:-}" = 1 ]; then
  echo "no PostgreSQL server installed, and TAVRO_REQUIRE_POSTGRES=1 (scripts/deps.sh store)" >&2
  exit 1
else
  echo "no PostgreSQL server installed: the store tests run on SQLite only (scripts/deps.sh store)" >&2
fi

for preset in dev asan; do
  dir=build/test-$preset
  echo "== $preset build in $dir" >&2
  rm -rf "$dir"
  cmake --preset "$preset" -B "$dir"
  cmake --build "$dir" -j "$jobs"
  "${with_postgres[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs"
  scripts/skipped.sh ctest "$dir"
done
# Only the plain loops of every kernel table (what a build without vector code compiles) against
# the tests of the subsystems with kernels, goldens included.
dir=build/test-reference
echo "== reference kernels in $dir" >&2
rm -rf "$dir"
cmake --preset dev -B "$dir" -DTAVRO_REFERENCE_KERNELS=ON
cmake --build "$dir" -j "$jobs" --target tavro_enhance_tests tavro_ridges_tests tavro_match_tests \
  tavro_regress
for suite in enhance ridges match; do
  "$dir/tests/$suite/tavro_${suite}_tests"
done
# The expected records, dumps and FP_CodeMatch scores with the plain loops (the FP_CodeMatchEx
# matrices, four times the matches, take about five minutes there on four threads; the other builds
# check them).
"$dir/tests/regress/tavro_regress" --threads "$jobs" --data data --expected tests/expected \
  records dumps codematch
echo "all tests passed in the normal and the sanitizer build, and with the reference kernels" >&2
