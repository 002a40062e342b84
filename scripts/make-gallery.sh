#!/usr/bin/env bash
# Builds a gallery file of distinct synthetic fingers for the 1:N benchmarks, once: impression 0
# of the first N fingers of a seed that extract and impression 1 of fingers 0 .. 999 (the mated
# probes), extracted by the library (python -m tavro.gallery_file; the file's layout is in
# docs/benchmarks.md).
#
#   scripts/make-gallery.sh N [--seed S] [--threads T] [--probes P] [--size WxH]
#
# The file is .cache/galleries/synthetic-g{G}-seed{S}-{N}.tvg, G the version of the
# generator's output (kOutputVersion in src/synth/synth.h; TAVRO_GALLERY_CACHE names another
# folder; .cache/ is not committed), and is kept: a second run with the same arguments and
# generator does nothing, and a changed generator makes a new file. Its path is printed on
# standard output, for TAVRO_BENCH_GALLERY. The first N' entries of a larger gallery are a
# gallery of N', so one file of 10^6 serves every size.
# About 25 impressions a second per thread: 10^5 fingers take some 20 minutes on 4 threads,
# 10^6 about an hour on 15.
set -euo pipefail
cd "$(dirname "$0")/.."

[[ $# -ge 1 && $1 =~ ^[0-9]+$ ]] || { sed -n '2,16p' "$0" >&2; exit 2; }
fingers=$1
shift
seed=1
threads=0
probes=1000
size=388x374
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seed) seed="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --probes) probes="$2"; shift 2 ;;
    --size) size="$2"; shift 2 ;;
    *) echo "make-gallery: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
# Other sizes and probe counts than the defaults are named in the file's name.
suffix=""
[[ $size == 388x374 ]] || suffix="-$size"
[[ $probes == 1000 ]] || suffix="$suffix-probes$probes"
# The generator's output version, read from the source the module is built from: known before
# anything is built, so that a file already made is found at once.
generator=$(sed -n 's/^inline constexpr std::uint32_t kOutputVersion = \([0-9][0-9]*\);.*/\1/p' \
  src/synth/synth.h)
[[ -n $generator ]] || { echo "make-gallery: no kOutputVersion in src/synth/synth.h" >&2; exit 1; }
cache=${TAVRO_GALLERY_CACHE:-$PWD/.cache/galleries}
file="$cache/synthetic-g$generator-seed$seed-$fingers$suffix.tvg"
python=/usr/bin/python3
build=${TAVRO_GALLERY_BUILD:-build/gallery}
if [[ ! -f $file ]]; then
  cmake --preset release -B "$build" -DTAVRO_BUILD_PYTHON=ON -DPython_EXECUTABLE="$python" >&2
  cmake --build "$build" -j"${TAVRO_BUILD_JOBS:-$(nproc)}" >&2
  mkdir -p "$cache"
  PYTHONPATH="$PWD/$build/python" "$python" -m tavro.gallery_file build "$file" --fingers "$fingers" \
    --probes "$probes" --seed "$seed" --size "$size" --threads "$threads"
fi
echo "$file"
