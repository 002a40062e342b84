#!/usr/bin/env bash
# Why tests skipped, for the test scripts' closing lines.
#
#   scripts/skipped.sh ctest BUILD_DIR   after a ctest run in BUILD_DIR: a line per reason,
#                                        "skipped: COUNT ctest in BUILD_DIR: REASON", from the
#                                        run's log (GoogleTest writes each skip's message on the
#                                        line after "FILE:LINE: Skipped"); nothing when none did
#   scripts/skipped.sh summary LOG       the count and reasons of every skip in a test run's
#                                        output LOG, in one line: the lines above, pytest's -rs
#                                        lines ("SKIPPED [COUNT] FILE:LINE: REASON") and those of
#                                        test programs run by themselves ("FILE:LINE: Skipped")
set -euo pipefail

case ${1:-} in
  ctest)
    [ $# -eq 2 ] || { echo "usage: skipped.sh ctest BUILD_DIR" >&2; exit 2; }
    log=$2/Testing/Temporary/LastTest.log
    [ -f "$log" ] || exit 0
    awk -v dir="$2" '
      /: Skipped$/ { if ((getline reason) <= 0 || reason ~ /^(\[  SKIPPED \]|$)/) reason = "no reason given"
                     count[reason]++ }
      END { for (r in count) printf "skipped: %d ctest in %s: %s\n", count[r], dir, r }' "$log" | sort
    ;;
  summary)
    [ $# -eq 2 ] || { echo "usage: skipped.sh summary LOG" >&2; exit 2; }
    # Reasons are grouped by their text with the folder names left in; the count of each is
    # summed over the runs.
    awk '
      /^skipped: [0-9]+ ctest in / {
        n = $2; sub(/^skipped: [0-9]+ ctest in [^:]*: /, ""); count["C++\t" $0] += n; next }
      /^SKIPPED \[[0-9]+\] / {
        n = $2; gsub(/[^0-9]/, "", n); sub(/^SKIPPED \[[0-9]+\] [^ ]*:[0-9]+: /, ""); sub(/^SKIPPED \[[0-9]+\] [^ ]*: /, "")
        count["Python\t" $0] += n; next }
      /^[^ ]+:[0-9]+: Skipped$/ {
        if ((getline reason) <= 0 || reason ~ /^(\[  SKIPPED \]|$)/) reason = "no reason given"
        count["C++\t" reason]++ }
      END { for (r in count) printf "%d\t%s\n", count[r], r }' "$2" |
      sort -t "$(printf '\t')" -k2,2 -k3 |
      awk -F '\t' '
        { total += $1; line = line (NR > 1 ? "; " : "") $1 " " $2 ": " $3 }
        END { if (total == 0) print "no test skipped"; else print total (total == 1 ? " test" : " tests") " skipped over all the runs (" line ")" }'
    ;;
  *)
    echo "usage: skipped.sh ctest BUILD_DIR | skipped.sh summary LOG" >&2
    exit 2
    ;;
esac
