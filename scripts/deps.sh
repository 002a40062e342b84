#!/usr/bin/env bash
# Checks the Debian packages the build and the tests need. Run as root, it installs the missing
# ones (apt-get update first); otherwise it prints the exact command to install them and fails.
set -euo pipefail

packages=(
  g++ gcc make cmake ninja-build pkg-config binutils
  libgtest-dev libbenchmark-dev
  libcli11-dev libstb-dev libtiff-dev nlohmann-json3-dev
  pybind11-dev python3-dev python3-numpy python3-pytest python3-matplotlib
  python3-venv python3-pip python3-setuptools python3-wheel
  python3-distributed python3-dask
  clang libclang-rt-14-dev llvm
)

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
