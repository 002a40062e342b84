#!/usr/bin/env bash
# Builds the optimised library and tool, then runs the main job on the sample prints in
# examples/: extraction of three prints and the genuine and impostor matches.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh >&2
build/release/tools/tavro demo -o build/demo
