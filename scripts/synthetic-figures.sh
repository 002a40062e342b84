#!/usr/bin/env bash
# Makes the figures of docs/synthetic.md from scratch: the realism report of a synthetic set in
# the FVC layout (100 fingers x 8 impressions) at both sensor sizes beside the repository's real
# sets, the false-match rate per security level over 10^8 impostor pairs, and the 1:N figures.
#
#   scripts/synthetic-figures.sh [-o DIR] [--seed S] [--threads T] [STEP...]
#
# STEP is any of realism, fmr, search (default: all three, in that order). The search step
# measures galleries of 10^3, 10^4 and 10^5 entries; TAVRO_SEARCH_GALLERIES (sizes separated by
# spaces) replaces them, e.g. "100000 1000000" for the million-entry gallery, which takes hours.
# Each step writes its own folder under DIR (default build/synthetic-figures); the plots and
# tables the docs show are copied from there by hand.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build/synthetic-figures
seed=1
threads=0
steps=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    -o) out="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    realism|fmr|search) steps+=("$1"); shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "synthetic-figures: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
[[ ${#steps[@]} -gt 0 ]] || steps=(realism fmr search)

python=/usr/bin/python3
build=build/figures
cmake --preset release -B "$build" -DTAVRO_BUILD_PYTHON=ON -DPython_EXECUTABLE="$python" >&2
cmake --build "$build" -j"$(nproc)" >&2
tavro="$build/tools/tavro"
export PYTHONPATH="$PWD/$build/python"
mkdir -p "$out"

run_realism() {
  local size
  for size in 388x374 640x480; do
    rm -rf "$out/syn-$size"
    "$tavro" synth "$out/syn-$size" --fingers 100 --impressions 8 --seed "$seed" --size "$size" \
      --threads "$threads" --records --quiet
    "$python" -m tavro.realism "$out/syn-$size" data/fvc2002-db1b data/fvc2004-db1b \
      -o "$out/realism-$size" --threads "$threads" --quiet
    cat "$out/realism-$size/summary.md"
  done
}

run_fmr() {
  # 14,142 fingers: 99,991,011 pairs among them and 160 x 14,142 of the real prints against them.
  "$python" -m tavro.scale fmr --fingers 14142 --seed "$seed" --threads "$threads" -o "$out/fmr"
  cat "$out/fmr/fmr.md"
}

run_search() {
  local galleries=(1000 10000 100000) args=() g
  if [[ -n "${TAVRO_SEARCH_GALLERIES:-}" ]]; then
    read -r -a galleries <<<"$TAVRO_SEARCH_GALLERIES"
  fi
  for g in "${galleries[@]}"; do args+=(--gallery "$g"); done
  "$python" -m tavro.scale search "${args[@]}" --nonmated 1000 --seed "$seed" \
    --threads "$threads" -o "$out/search"
  cat "$out/search/search.md"
}

for step in "${steps[@]}"; do
  echo "== $step" >&2
  "run_$step"
done
