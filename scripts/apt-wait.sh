#!/usr/bin/env bash
# Runs apt-get with the arguments given (as root), waiting for the package manager's lock while
# another apt-get, dpkg or unattended upgrade holds it, instead of failing at once: apt-get itself
# waits for the dpkg lock (DPkg::Lock::Timeout), and a run refused for any of its locks (the
# package lists' during an update, say) is tried again every few seconds, with a message, until
# TAVRO_APT_LOCK_TIMEOUT seconds (default 600) have passed. Any other failure ends it at once.
#
#   scripts/apt-wait.sh update
#   scripts/apt-wait.sh install -y --no-install-recommends PACKAGE...
set -euo pipefail

timeout=${TAVRO_APT_LOCK_TIMEOUT:-600}
poll=${TAVRO_APT_LOCK_POLL:-5}
for value in "$timeout" "$poll"; do
  if ! [[ $value =~ ^[0-9]+$ ]]; then
    echo "apt-wait.sh: TAVRO_APT_LOCK_TIMEOUT and TAVRO_APT_LOCK_POLL are whole seconds, not '$value'" >&2
    exit 2
  fi
done

errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
deadline=$((SECONDS + timeout))
told=no
exec 3>&1
while :; do
  left=$((deadline - SECONDS))
  [ "$left" -lt 0 ] && left=0
  # Its messages are shown as they come and kept, to tell a lock refusal from other errors; its
  # standard output stays standard output.
  set +e
  apt-get -o "DPkg::Lock::Timeout=$left" "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2
  status=${PIPESTATUS[0]}
  set -e
  [ "$status" -eq 0 ] && exit 0
  if ! grep -Eq 'Could not get lock|Unable to (lock|acquire)' "$errors"; then
    exit "$status"
  fi
  left=$((deadline - SECONDS))
  if [ "$left" -le 0 ]; then
    echo "apt-wait.sh: gave up after waiting ${timeout} s for the package manager's lock; let the" \
      "other apt-get or dpkg finish (or set TAVRO_APT_LOCK_TIMEOUT to wait longer), then run again" >&2
    exit "$status"
  fi
  if [ "$told" = no ]; then
    echo "apt-wait.sh: another apt-get or dpkg holds the package manager's lock; waiting for it" \
      "(up to ${left} s more, TAVRO_APT_LOCK_TIMEOUT=${timeout})" >&2
    told=yes
  else
    echo "apt-wait.sh: still waiting for the package manager's lock (${left} s left)" >&2
  fi
  sleep "$((poll < left ? poll : left))"
done
