#!/usr/bin/env bash
# Checks the Debian packages of the parts named on the command line (all of them when none is
# named). Run as root, it installs the missing ones (apt-get update first), waiting for the
# package manager's lock while another apt-get or dpkg holds it (scripts/apt-wait.sh: up to
# TAVRO_APT_LOCK_TIMEOUT seconds, default 600); otherwise it prints the exact command to install
# them and fails.
#
#   library   the shared library alone: a C++20 compiler and CMake
#   io        image files and template views (what the tool and the Python module share)
#   tool      the command-line tool tavro, its enrolment store (SQLite, PostgreSQL client) and
#             its man page (with io)
#   tests     the C++ test suite and the scripts' checks (with the tool)
#   bench     the benchmarks
#   python    the Python package: its module (with io), tests, sdist and the distributed search
#   store     the enrolment store's PostgreSQL back end and the server its tests start (with python)
#   clang     the ThreadSanitizer and fuzz builds (with the tool)
#
# scripts/build.sh asks for library and tool; the test scripts for what they build.
set -euo pipefail

declare -A parts=(
  [library]="g++ gcc make cmake ninja-build binutils"
  # Image files and template views, shared by the tool and the Python module.
  [io]="libstb-dev libtiff-dev zlib1g-dev nlohmann-json3-dev pkg-config"
  [tool]="libcli11-dev help2man libsqlite3-dev libpq-dev"
  [tests]="libgtest-dev shellcheck"
  [bench]="libbenchmark-dev"
  [python]="pybind11-dev python3-dev python3-numpy python3-pytest python3-matplotlib python3-venv
            python3-pip python3-setuptools python3-wheel python3-build python3-distributed
            python3-dask python3-pil"
  [store]="postgresql python3-psycopg2"
  [clang]="clang libclang-rt-14-dev llvm"
)
# Parts that need another part's packages too (every part needs the library's).
declare -A needs=([io]=library [tool]=io [tests]=tool [bench]=io [python]=io [store]=python
                  [clang]=tool)
all=(library io tool tests bench python store clang)

wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=("${all[@]}")
declare -A seen=()
packages=()
add_part() {
  local part=$1 p
  if [ -z "${parts[$part]+set}" ]; then
    echo "deps.sh: unknown part '$part' (parts: ${all[*]})" >&2
    exit 2
  fi
  [ -n "${needs[$part]+set}" ] && add_part "${needs[$part]}"
  for p in ${parts[$part]}; do
    [ -n "${seen[$p]+set}" ] || { seen[$p]=1; packages+=("$p"); }
  done
}
for part in "${wanted[@]}"; do add_part "$part"; done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  here=$(dirname "$0")
  "$here/apt-wait.sh" update
  "$here/apt-wait.sh" install -y --no-install-recommends "${missing[@]}"
else
  echo "missing build dependencies; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
