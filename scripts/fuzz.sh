#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset: clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a fixed time; any finding fails the run.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     SECONDS per target (default 60); targets: match,
#                                             extract, template_file, image, standard_record,
#                                             synth_truth (default all six)
#
# Environment: TAVRO_FUZZ_JOBS parallel fuzzing processes per target (default 1);
# TAVRO_FUZZ_CORPUS the folder of the growing corpora (default build/fuzz/corpus, kept between
# runs, so that a long run goes on where the last one stopped).
#
# Each target starts from its corpus, its seeds (records and prints made from data/, when
# present) and its regression inputs in tests/fuzz/TARGET. A finding is written to
# build/fuzz/findings/TARGET/; copy it into tests/fuzz/TARGET/ once the fault is fixed, so that the
# normal test suite replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(match extract template_file image standard_record synth_truth)
jobs=${TAVRO_FUZZ_JOBS:-1}
root=$PWD
build=$root/build/fuzz
corpora=${TAVRO_FUZZ_CORPUS:-$build/corpus}
data=${TAVRO_DATA_DIR:-$root/data}

# Longest a single input may take before it counts as a hang: the matcher's slowest crafted
# pairs take seconds under the sanitizers, an extraction of the largest accepted image as long;
# decoding the largest image the size rule lets through takes well under a second.
declare -A timeout=([match]=120 [extract]=120 [template_file]=30 [image]=30 [standard_record]=30 [synth_truth]=30)

scripts/deps.sh library tool clang
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${TAVRO_BUILD_JOBS:-8}" \
  --target tavro_fuzz_seeds "${targets[@]/%/_fuzzer}"

seeds=$build/seeds
if [ -d "$data" ] && [ ! -d "$seeds" ]; then
  "$build/fuzz/tavro_fuzz_seeds" "$data" "$seeds.tmp" && mv "$seeds.tmp" "$seeds"
fi

parallel=()
[ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
failed=()
for t in "${targets[@]}"; do
  corpus=$corpora/$t findings=$build/findings/$t logs=$build/logs/$t
  mkdir -p "$corpus" "$findings" "$logs"
  rm -f "$logs"/*.log "$findings"/*
  inputs=("$corpus" "$root/tests/fuzz/$t")
  [ -d "$seeds/$t" ] && inputs+=("$seeds/$t")
  echo "== $t: ${seconds}s, $jobs process(es), corpus $corpus" >&2
  status=0
  # Under -jobs libFuzzer writes each process's log into the working folder (fuzz-N.log).
  (cd "$logs" && "$build/fuzz/${t}_fuzzer" -max_total_time="$seconds" -timeout="${timeout[$t]}" \
      -rss_limit_mb=3072 -print_final_stats=1 -artifact_prefix="$findings/" "${parallel[@]}" \
      "${inputs[@]}" > "$logs/fuzz.log" 2>&1) || status=$?
  # (The parent's log repeats those of the processes, so it is counted only when alone.)
  counted=("$logs/fuzz.log")
  [ "$jobs" -gt 1 ] && counted=("$logs"/fuzz-*.log)
  runs=$(cat "${counted[@]}" | awk '/^stat::number_of_executed_units:/ {n += $2} END {print n + 0}')
  echo "   $t: $runs inputs executed" >&2
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$findings")" ]; then
    failed+=("$t")
    grep -h -B2 -A25 -E "ERROR|check failed|runtime error" "$logs"/*.log | head -60 >&2 || true
    echo "   findings in $findings:" >&2
    ls "$findings" >&2
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing found nothing (${seconds}s per target)" >&2
