#!/usr/bin/env bash
# Runs a command with TAVRO_TEST_POSTGRES_URL naming a throw-away PostgreSQL server: a cluster
# made by initdb in a temporary folder (as Debian's postgres user when run as root, since the
# server refuses to run as root), listening on a free port of 127.0.0.1 only, with a random
# password; stopped and removed when the command ends. The store tests of the tool then run on
# PostgreSQL too. Needs Debian's postgresql (scripts/deps.sh store).
#
#   scripts/with-postgres.sh ctest --test-dir build/dev -R Store
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 COMMAND [ARGUMENT...]" >&2; exit 2; }

initdb=$(command -v initdb || ls /usr/lib/postgresql/*/bin/initdb 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$initdb" ]; then
  echo "with-postgres.sh: no PostgreSQL server installed (scripts/deps.sh store)" >&2
  exit 1
fi
bindir=$(dirname "$(realpath "$initdb")")

# As root the server runs as the postgres user, who must reach its folder: that goes straight
# into /tmp then (a test run's TMPDIR may lie below a folder only root can enter), and the server's
# commands run from inside it.
as=()
if [ "$(id -u)" -eq 0 ]; then
  tmp=$(mktemp -d -p /tmp)
  chown postgres "$tmp"
  as=(runuser -u postgres --)
else
  tmp=$(mktemp -d)
fi
server() { (cd "$tmp" && "${as[@]}" "$@"); }
stop() {
  [ -f "$tmp/data/postmaster.pid" ] && server "$bindir/pg_ctl" -D "$tmp/data" -m immediate -w stop >/dev/null 2>&1
  rm -rf "$tmp"
}
trap stop EXIT

password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && echo "$password" >"$tmp/pw")
[ ${#as[@]} -eq 0 ] || chown postgres "$tmp/pw"
server "$bindir/initdb" -D "$tmp/data" -U tavro -A scram-sha-256 --pwfile="$tmp/pw" -E UTF8 \
  --locale=C.UTF-8 >"$tmp/initdb.log" 2>&1 || { cat "$tmp/initdb.log" >&2; exit 1; }
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
server "$bindir/pg_ctl" -D "$tmp/data" -w -t 60 -l "$tmp/log" \
  -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories='' -c fsync=off -c max_connections=100" \
  start >/dev/null || { cat "$tmp/log" >&2; exit 1; }

TAVRO_TEST_POSTGRES_URL="postgresql://tavro:$password@127.0.0.1:$port/postgres" "$@"
