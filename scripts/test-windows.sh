#!/usr/bin/env bash
# Builds the 32-bit Windows DLLs with MinGW-w64 and tests them under Wine: the export table, a
# host application calling every export by ordinal, the load failing without tavrodrv.dll, and
# (with the shared prints present) records equal to the cross-check records and the cross-check
# scores of every pair of their records. Run as root, it
# installs MinGW and Wine (with the i386 architecture) when they are missing.
# `scripts/test-windows.sh --missing` prints the packages it would install (none: an empty line).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++-mingw-w64-i686 wine wine32 binutils-mingw-w64-i686)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
    dpkg-query -W -f='${Status}' "$p:i386" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$p")
done
if [ "${1:-}" = --missing ]; then
  echo "${missing[*]}"
  exit 0
fi
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "adding the i386 architecture to dpkg and installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    dpkg --add-architecture i386
    scripts/apt-wait.sh update
    scripts/apt-wait.sh install -y --no-install-recommends "${missing[@]}"
  else
    echo "missing: ${missing[*]}; install them with:" >&2
    echo "  sudo dpkg --add-architecture i386 && sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
fi

dir=build/test-win32
rm -rf "$dir"
cmake --preset win32 -B "$dir"
cmake --build "$dir" -j "${TAVRO_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}"
run="$dir/run"
mkdir -p "$run"
cp "$dir/src/TavroApi.dll" "$dir/src/tavrodrv.dll" "$dir/tests/windows/wine_host.exe" "$run/"

# The export table: ordinal base 13, the ten names at their ordinals, tavrodrv imported by
# ordinal 13, and no MinGW runtime DLL needed.
table=$(i686-w64-mingw32-objdump -p "$run/TavroApi.dll")
grep -q "Ordinal Base[[:space:]]*13" <<<"$table" || { echo "ordinal base is not 13" >&2; exit 1; }
for entry in "13 FP_CodeMatch" "15 FP_CodeMatchEx" "22 FP_ConnectCaptureDriver" \
             "23 FP_DisconnectCaptureDriver" "35 FP_GetISOminutiaEx" "36 FP_SaveISOminutia" \
             "37 FP_ISOminutiaMatchEx" "38 FP_LoadISOminutia" "46 FP_SaveM1minutia" "69 FP_LoadM1minutia"; do
  set -- $entry
  index=$(($1 - 13))
  grep -Eq "\[ *$index\] \+base\[ *$1\]" <<<"$table" || { echo "no export at ordinal $1" >&2; exit 1; }
  grep -Eq "\[ *$index\] $2\$" <<<"$table" || { echo "ordinal $1 is not named $2" >&2; exit 1; }
done
[ "$(grep -c '+base\[' <<<"$table")" -eq 10 ] || { echo "not exactly ten exports" >&2; exit 1; }
grep -A2 "DLL Name: tavrodrv.dll" <<<"$table" | grep -Eq "8000000d" ||
  { echo "tavrodrv.dll is not imported by ordinal 13" >&2; exit 1; }
if grep -Eiq "DLL Name: (libstdc|libgcc|libwinpthread)" <<<"$table"; then
  echo "TavroApi.dll needs a MinGW runtime DLL" >&2
  exit 1
fi
echo "export table: ok" >&2

export WINEPREFIX="$PWD/$dir/wineprefix" WINEDEBUG=-all
args=()
# The prints (the repository's data/ unless TAVRO_DATA_DIR names another copy) and the
# cross-check records and scores (TAVRO_GOLDEN_DIR); a missing print fails the run, and so does a
# file missing from a present cross-check folder. The cross-check folder is not part of the
# repository: where it is absent altogether, the records are made but not compared.
data=${TAVRO_DATA_DIR:-$PWD/data}
golden=${TAVRO_GOLDEN_DIR:-$PWD/../shared/golden}
need() { [ -f "$1" ] || { echo "test data missing: $1" >&2; exit 1; }; }
compare=yes
[ -d "$golden" ] || { compare=no; echo "cross-check folder absent ($golden): the records are not compared" >&2; }
prints=(fvc2002-db1b/101_1 fvc2002-db1b/102_2 fvc2004-db1b/102_1 fvc2004-db1b/103_1)
for p in "${prints[@]}"; do
  pgm="$data/${p%/*}/pgm/${p#*/}.pgm"
  need "$pgm"
  args+=("$(realpath "$pgm")=$PWD/$run/${p%/*}-${p#*/}.iso")
done
if [ "$compare" = yes ]; then
  scores="$golden/match/scores.txt"
  need "$scores"
  args+=("--scores=$(realpath "$scores")")
fi
(cd "$run" && wine wine_host.exe "${args[@]}")
for p in "${prints[@]}"; do
  mine="$run/${p%/*}-${p#*/}.iso" other="$golden/match/templates/${p%/*}-${p#*/}.iso"
  need "$mine"
  [ "$compare" = yes ] || continue
  need "$other"
  cmp "$mine" "$other" || { echo "the Windows record of $p differs" >&2; exit 1; }
  echo "record of $p: the same bytes as the cross-check record" >&2
done

# Without tavrodrv.dll the DLL must not load.
alone="$dir/alone"
mkdir -p "$alone"
cp "$run/TavroApi.dll" "$run/wine_host.exe" "$alone/"
if (cd "$alone" && wine wine_host.exe >/dev/null 2>&1); then
  echo "TavroApi.dll loaded without tavrodrv.dll" >&2
  exit 1
fi
echo "Windows tests passed under Wine" >&2
