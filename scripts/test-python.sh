#!/usr/bin/env bash
# Builds the Python module and runs the package's tests twice: from the build tree, then built
# from its source distribution and installed by pip into a virtual environment (Debian's
# interpreter and packages, nothing downloaded). Ends with the evaluation's documented command on
# the repository's prints and tiny runs of the distributed search's benchmarks (from the client,
# and loaded from an enrolment store) and of tavro.scale's, on a small gallery file made here.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh tool python
# Debian's interpreter, whose packages pybind11, numpy and matplotlib are, even where another
# python3 comes first on the PATH.
python=/usr/bin/python3
jobs=${TAVRO_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
dir=build/test-python
root=$PWD
# The prints: the repository's data/ folder unless TAVRO_DATA_DIR names another copy.
data=${TAVRO_DATA_DIR:-$root/data}
export TAVRO_DATA_DIR=$data
rm -rf "$dir"

echo "== Python module in $dir" >&2
cmake --preset release -B "$dir" -DTAVRO_BUILD_PYTHON=ON -DPython_EXECUTABLE="$python"
cmake --build "$dir" -j "$jobs"
export TAVRO_LIBRARY="$PWD/$dir/src/libtavroapi.so" TAVRO_CLI="$PWD/$dir/tools/tavro"
# -rs: each skip's reason in the summary (scripts/test-all.sh counts them).
PYTHONPATH="$PWD/$dir/python" "$python" -m pytest -p no:cacheprovider -rs python/tests

echo "== source distribution, built by pip in a virtual environment" >&2
# The sdist carries the C++ sources of the module; pip builds it away from the repository.
(cd python && "$python" -m build --sdist --no-isolation --outdir "$root/$dir/dist" .)
"$python" -m venv --system-site-packages "$dir/venv"
"$dir/venv/bin/pip" install --no-build-isolation --no-index "$dir"/dist/tavro-*.tar.gz
# From another folder, so that the installed package is the one imported.
(cd "$dir" && venv/bin/python -m pytest -p no:cacheprovider -rs "$root/python/tests")
"$dir/venv/bin/python" -m tavro.eval "$data/fvc2002-db1b" -o "$dir/eval-fvc2002-db1b" --quiet
# The distributed search's benchmarks, on a tiny gallery file of synthetic fingers made here:
# they still run (their figures are not checked).
"$dir/venv/bin/python" -m tavro.gallery_file build "$dir/gallery.tvg" --fingers 400 --probes 20 --quiet
"$dir/venv/bin/python" bench/distributed_identify.py --gallery "$dir/gallery.tvg" --sizes 400 \
  --workers 1 2 --comparisons 2000 --repeats 1 --out "$dir/bench-distributed" > /dev/null
"$dir/venv/bin/python" bench/store_distributed.py --gallery "$dir/gallery.tvg" --sizes 300 --workers 1 \
  --shards-per-worker 2 --repeats 1 --probes 1 --out "$dir/bench-store" > /dev/null
"$dir/venv/bin/python" bench/scale_throughput.py --gallery "$dir/gallery.tvg" --make 8 --fingers 50 \
  --search-gallery 300 --nonmated 10 --repeats 1 --out "$dir/bench-scale" > /dev/null
echo "Python package tests passed in the build tree and installed" >&2
