#!/usr/bin/env bash
# The test scripts' helpers, each case run by name: scripts_test.sh CASE.
#   apt-lock     deps.sh (through apt-wait.sh) waits, with a message, while a stand-in apt-get is
#                refused its lock, then installs; apt-wait.sh gives up after its timeout and passes
#                any other failure on at once
#   skips        skipped.sh counts and explains the skips of ctest's log, pytest's -rs lines and
#                of a test program run by itself, and says when nothing skipped
#   lint         the scripts are shellcheck-clean (warnings and errors)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Stand-ins, first on the PATH: apt-get, refused its lock the first $REFUSALS calls (all of them
# for -1) and then exiting with $STATUS, each call's arguments appended to $CALLS; dpkg-query,
# for which nothing is installed; id, for which this is root.
stand_ins() {
  mkdir -p "$tmp/bin"
  cat > "$tmp/bin/apt-get" <<'STANDIN'
#!/usr/bin/env bash
echo "$*" >> "$CALLS"
n=$(wc -l < "$CALLS")
if [ "$REFUSALS" -lt 0 ] || [ "$n" -le "$REFUSALS" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
[ "$STATUS" -eq 0 ] || echo "E: Unable to locate package nosuch" >&2
exit "$STATUS"
STANDIN
  printf '#!/bin/sh\nexit 1\n' > "$tmp/bin/dpkg-query"
  printf '#!/bin/sh\necho 0\n' > "$tmp/bin/id"
  chmod +x "$tmp/bin/apt-get" "$tmp/bin/dpkg-query" "$tmp/bin/id"
  export PATH="$tmp/bin:$PATH" CALLS=$tmp/calls TAVRO_APT_LOCK_POLL=1
}

case ${1:-} in
  apt-lock)
    stand_ins
    # deps.sh, the lists' lock held for its update twice: it waits, then updates and installs.
    : > "$CALLS"
    out=$(REFUSALS=2 STATUS=0 TAVRO_APT_LOCK_TIMEOUT=30 "$root/scripts/deps.sh" library 2>&1) ||
      fail "deps.sh did not wait for the lock: $out"
    [ "$(wc -l < "$CALLS")" -eq 4 ] || fail "apt-get ran $(wc -l < "$CALLS") times, not 4: $(cat "$CALLS")"
    grep -q "^-o DPkg::Lock::Timeout=[0-9]* update$" "$CALLS" || fail "apt-get's own lock wait not asked: $(cat "$CALLS")"
    grep -q "^-o DPkg::Lock::Timeout=[0-9]* install -y --no-install-recommends g++ " "$CALLS" ||
      fail "no install after the update: $(cat "$CALLS")"
    grep -q "holds the package manager's lock; waiting for it" <<< "$out" || fail "no message while waiting: $out"
    grep -q "still waiting" <<< "$out" || fail "no second message: $out"
    # Always refused: gives up after the timeout with the reason and apt-get's status.
    : > "$CALLS"
    status=0
    start=$SECONDS
    out=$(REFUSALS=-1 STATUS=0 TAVRO_APT_LOCK_TIMEOUT=2 "$root/scripts/apt-wait.sh" update 2>&1) || status=$?
    [ "$status" -eq 100 ] || fail "gave up with status $status, not apt-get's 100: $out"
    [ $((SECONDS - start)) -le 10 ] || fail "waited $((SECONDS - start)) s for a timeout of 2 s"
    grep -q "gave up after waiting 2 s for the package manager's lock" <<< "$out" || fail "no reason given: $out"
    # Another failure: passed on at once, without waiting.
    : > "$CALLS"
    status=0
    out=$(REFUSALS=0 STATUS=100 TAVRO_APT_LOCK_TIMEOUT=30 "$root/scripts/apt-wait.sh" install nosuch 2>&1) || status=$?
    [ "$status" -eq 100 ] || fail "status $status, not 100"
    [ "$(wc -l < "$CALLS")" -eq 1 ] || fail "apt-get ran again after a failure other than the lock"
    grep -q "waiting" <<< "$out" && fail "waited after a failure other than the lock: $out"
    # A timeout that is not a number is refused before anything runs.
    : > "$CALLS"
    TAVRO_APT_LOCK_TIMEOUT=soon "$root/scripts/apt-wait.sh" update 2>/dev/null && fail "took TAVRO_APT_LOCK_TIMEOUT=soon"
    [ ! -s "$CALLS" ] || fail "apt-get ran with a bad timeout"
    ;;
  skips)
    mkdir -p "$tmp/build/Testing/Temporary"
    cat > "$tmp/build/Testing/Temporary/LastTest.log" <<'LOG'
[ RUN      ] Golden.Stage
/src/tests/golden_test.cc:40: Skipped
cross-check folder absent: /x/shared/golden (kept outside the repository)
[  SKIPPED ] Golden.Stage (0 ms)
[ RUN      ] Golden.Match
/src/tests/golden_test.cc:80: Skipped
cross-check folder absent: /x/shared/golden (kept outside the repository)
[  SKIPPED ] Golden.Match (0 ms)
[ RUN      ] Files.Full
/src/tests/files_test.cc:9: Skipped

[  SKIPPED ] Files.Full (0 ms)
[ RUN      ] Files.Read
[       OK ] Files.Read (0 ms)
LOG
    "$root/scripts/skipped.sh" ctest "$tmp/build" > "$tmp/run.log"
    cat >> "$tmp/run.log" <<'LOG'
== Python module in build/test-python
SKIPPED [2] python/tests/test_store.py:88: PostgreSQL is not installed
SKIPPED [1] python/tests/test_store.py:90: PostgreSQL is not installed
/src/tests/ridges_test.cc:12: Skipped
cross-check folder absent: /x/shared/golden (kept outside the repository)
[  SKIPPED ] Ridges.Golden (0 ms)
LOG
    got=$("$root/scripts/skipped.sh" summary "$tmp/run.log")
    want="7 tests skipped over all the runs (3 C++: cross-check folder absent: /x/shared/golden (kept outside the repository); 1 C++: no reason given; 3 Python: PostgreSQL is not installed)"
    [ "$got" = "$want" ] || fail "summary: $got"
    printf '100%% tests passed\n' > "$tmp/clean.log"
    [ "$("$root/scripts/skipped.sh" summary "$tmp/clean.log")" = "no test skipped" ] || fail "a clean run"
    [ -z "$("$root/scripts/skipped.sh" ctest "$tmp/nowhere")" ] || fail "a folder without a ctest run"
    ;;
  lint)
    command -v shellcheck > /dev/null || fail "shellcheck is not installed (scripts/deps.sh tests installs it)"
    shellcheck -S warning "$root"/scripts/*.sh "$root/.ci/run" "$0"
    ;;
  *)
    echo "usage: scripts_test.sh apt-lock|skips|lint" >&2
    exit 2
    ;;
esac
