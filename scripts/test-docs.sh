#!/usr/bin/env bash
# Runs every example of the documentation as written (scripts/doc_examples.py): each fenced
# sh, console, c, cpp and python block of README.md, docs/*.md and the other pages, in a fresh
# folder against a release build of this tree made in build/test-docs. Fails naming the block
# (FILE:LINE) that fails, and lists the blocks marked as not run with their reasons.
#
#   scripts/test-docs.sh                      # every example
#   scripts/test-docs.sh --only README.md:46  # one block (or every block of one file)
set -euo pipefail
cd "$(dirname "$0")/.."

# The tool and the Python package the examples use, the PostgreSQL server of the store's
# examples, and the C compiler's sanitizer runtime.
scripts/deps.sh tool python store
# The harness's own tests first: a harness that passed a failing block would prove nothing.
/usr/bin/python3 -m pytest -q -p no:cacheprovider scripts/doc_examples_test.py
exec /usr/bin/python3 scripts/doc_examples.py --jobs "${TAVRO_BUILD_JOBS:-4}" "$@"
