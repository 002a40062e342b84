#!/usr/bin/env bash
# Every test of the project, as CI runs them: the C++ suite (normal and sanitizer builds, the
# portable matcher kernels), the suite under ThreadSanitizer, the Python package and the
# distributed search, each fuzz target for a minute, and the Windows DLL under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/test.sh
scripts/test-threads.sh
scripts/test-python.sh
scripts/fuzz.sh 60
scripts/test-windows.sh
echo "every test passed" >&2
