#!/usr/bin/env bash
# Every test of the project, as CI runs them: the C++ suite (normal and sanitizer builds, the
# portable matcher kernels), the suite under ThreadSanitizer, the Python package, the distributed
# search and the enrolment store (SQLite and PostgreSQL), every example of the documentation as
# written, the suite of a fresh clone placed where no ../shared is beside it (nothing may be
# skipped), each fuzz target for a minute, and the Windows DLL under Wine.
#
#   scripts/test-all.sh [--no-windows]
#
# The Windows part (scripts/test-windows.sh) adds the i386 architecture to dpkg and installs
# MinGW-w64 and Wine where they are missing; --no-windows runs everything but it. The output is
# also kept in build/test-all.log, and the last line says how many tests skipped, and why.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=yes
case $# in
  0) ;;
  1) [ "$1" = --no-windows ] && windows=no ;;
esac
if [ $# -gt 1 ] || { [ $# -eq 1 ] && [ "$windows" = yes ]; }; then
  echo "usage: scripts/test-all.sh [--no-windows]" >&2
  exit 2
fi

# Said first, as it changes the machine's package set and takes a while.
if [ "$windows" = yes ]; then
  missing=$(scripts/test-windows.sh --missing)
  if [ -n "$missing" ]; then
    echo "test-all.sh: its last part, the Windows DLL under Wine (scripts/test-windows.sh), will add the" \
      "i386 architecture to dpkg and install $missing; to run everything but the Windows part:" \
      "scripts/test-all.sh --no-windows" >&2
  else
    echo "test-all.sh: its last part tests the Windows DLL under Wine; to leave it out:" \
      "scripts/test-all.sh --no-windows" >&2
  fi
fi

mkdir -p build
log=build/test-all.log
: > "$log"
# A part of the run, its output shown and kept for the count of skipped tests.
part() {
  "$@" 2>&1 | tee -a "$log"
}

# The store's PostgreSQL tests (the tool's and the package's) start a server of their own; here
# they fail instead of skipping.
part scripts/deps.sh store
export TAVRO_REQUIRE_POSTGRES=1
part scripts/test.sh
part scripts/test-threads.sh
part scripts/test-python.sh
part scripts/test-docs.sh
part scripts/test-clone.sh
part scripts/fuzz.sh 60
if [ "$windows" = yes ]; then
  part scripts/test-windows.sh
  passed="every test passed"
else
  passed="every test but the Windows part (--no-windows) passed"
fi
echo "$passed; $(scripts/skipped.sh summary "$log")" >&2
