#!/usr/bin/env bash
# Checks the Debian packages of the parts named on the command line (all of them when none is
# named). Run as root, it installs the missing ones (apt-get update first); otherwise it prints
# the exact command to install them and fails.
#
#   library   the shared library alone: a C++20 compiler and CMake
#   tool      the command-line tool tavro and its man page
#   tests     the C++ test suite
#   bench     the benchmarks
#   python    the Python package: its module, tests, sdist and the distributed search
#   clang     the ThreadSanitizer and fuzz builds
#
# scripts/build.sh asks for library and tool; the test scripts for what they build.
set -euo pipefail

declare -A parts=(
  [library]="g++ gcc make cmake ninja-build binutils"
  [tool]="libcli11-dev libstb-dev libtiff-dev zlib1g-dev nlohmann-json3-dev pkg-config help2man"
  [tests]="libgtest-dev"
  [bench]="libbenchmark-dev"
  [python]="pybind11-dev python3-dev python3-numpy python3-pytest python3-matplotlib python3-venv
            python3-pip python3-setuptools python3-wheel python3-build python3-distributed
            python3-dask"
  [clang]="clang libclang-rt-14-dev llvm"
)
all=(library tool tests bench python clang)

wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=("${all[@]}")
packages=()
for part in "${wanted[@]}"; do
  if [ -z "${parts[$part]+set}" ]; then
    echo "deps.sh: unknown part '$part' (parts: ${all[*]})" >&2
    exit 2
  fi
  read -r -a list <<< "$(echo ${parts[$part]})"
  packages+=("${list[@]}")
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "missing build dependencies; install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
