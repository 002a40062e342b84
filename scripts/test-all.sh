#!/usr/bin/env bash
# Every test of the project, as CI runs them: the C++ suite (normal and sanitizer builds, the
# portable matcher kernels), the suite under ThreadSanitizer, the Python package, the distributed
# search and the enrolment store (SQLite and PostgreSQL), every example of the documentation as
# written, the suite of a fresh clone placed where no ../shared is beside it (nothing may be
# skipped), each fuzz target for a minute, and the Windows DLL under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

# The store's PostgreSQL tests (the tool's and the package's) start a server of their own; here
# they fail instead of skipping.
scripts/deps.sh store
export TAVRO_REQUIRE_POSTGRES=1
scripts/test.sh
scripts/test-threads.sh
scripts/test-python.sh
scripts/test-docs.sh
scripts/test-clone.sh
scripts/fuzz.sh 60
scripts/test-windows.sh
echo "every test passed" >&2
