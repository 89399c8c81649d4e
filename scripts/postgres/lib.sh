# shellcheck shell=bash
# Functions to run a private PostgreSQL server for the tests and the benchmarks: a cluster of
# its own made with initdb in a run folder from mktemp -d, listening only on a Unix socket in
# that folder (listen_addresses = '', no TCP port), stopped and removed at the end. The
# machine's own clusters are never touched. Source this file, then:
#
#   source scripts/postgres/lib.sh
#   trap pg_stop EXIT
#   pg_start --fast      # exports VX_TEST_POSTGRES and PGPASSFILE
#
# The server runs as the calling user; as root (PostgreSQL refuses to run as root) it runs
# as PG_SERVER_USER (default nobody) through runuser, with its data folder owned by it. Its
# superuser "vx_test" has a password made at random for this run, kept for the clients in a
# password file of the run folder (PGPASSFILE, mode 0600, the caller's own): nothing is
# built in, and nothing outside the run folder can log in.
#
# Settings (environment):
#   PG_BIN          the server's programs (default /usr/lib/postgresql/15/bin)
#   PG_SERVER_USER  the account the server runs as when the caller is root (default nobody)
#   PG_KEEP_RUN_DIR=1  pg_stop leaves the run folder (its server.log) in place
#
# pg_start --fast turns fsync off: a test server loses nothing a test needs when the machine
# keeps running, and a database per test costs a fraction. Benchmarks start it without.
#
# Exports: PG_RUN_DIR (the run folder), VX_TEST_POSTGRES (a libpq URI of the "postgres"
# database through the socket, without the password), PGPASSFILE.
# Functions return non-zero on failure (and print why); they never exit the caller.

PG_BIN=${PG_BIN:-/usr/lib/postgresql/15/bin}
PG_SERVER_USER=${PG_SERVER_USER:-nobody}
PG_RUN_DIR=""
PG__SUPERUSER=vx_test

pg__say() { echo "postgres: $*" >&2; }

# pg__as_server CMD...: runs CMD as the server's account.
pg__as_server() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u "$PG_SERVER_USER" -- "$@"
  else
    "$@"
  fi
}

# pg__uri_escape TEXT: percent-encodes everything but unreserved characters.
pg__uri_escape() {
  local text=$1 out="" i c
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      [A-Za-z0-9._~-]) out+=$c ;;
      *) printf -v c '%%%02X' "'$c"; out+=$c ;;
    esac
  done
  printf '%s' "$out"
}

# pg_start [--fast]: initdb, start, wait until it takes connections; exports as above.
pg_start() {
  local fast=0
  [[ ${1:-} == --fast ]] && fast=1
  if [[ ! -x $PG_BIN/initdb || ! -x $PG_BIN/pg_ctl ]]; then
    pg__say "no PostgreSQL server programs in $PG_BIN (Debian package postgresql)"
    return 1
  fi
  PG_RUN_DIR=$(mktemp -d "${TMPDIR:-/tmp}/vx-postgres.XXXXXX") || return 1
  export PG_RUN_DIR
  local server=$PG_RUN_DIR/server
  mkdir -m 700 "$server" || return 1
  if [[ $(id -u) -eq 0 ]]; then
    # The server's account passes through the run folder to its own folder, and no further.
    chmod 711 "$PG_RUN_DIR" || return 1
    chown "$PG_SERVER_USER" "$server" || return 1
  fi
  local password
  password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n') || return 1
  # The password goes to initdb through a file only the server's account reads, then the
  # file goes: no password on a command line.
  (umask 077 && printf '%s\n' "$password" >"$server/pwfile") || return 1
  [[ $(id -u) -eq 0 ]] && chown "$PG_SERVER_USER" "$server/pwfile"
  if ! pg__as_server "$PG_BIN/initdb" -D "$server/data" -U "$PG__SUPERUSER" --pwfile="$server/pwfile" \
    --auth=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 >"$PG_RUN_DIR/initdb.log" 2>&1; then
    pg__say "initdb failed:"
    cat "$PG_RUN_DIR/initdb.log" >&2
    return 1
  fi
  rm -f "$server/pwfile"
  # The settings go into the cluster's own file, so a restart (pg_ctl_run) keeps them.
  {
    echo "listen_addresses = ''"
    echo "unix_socket_directories = '$server'"
    echo "max_connections = 200"
    if ((fast)); then
      echo "fsync = off"
      echo "full_page_writes = off"
      echo "synchronous_commit = off"
    fi
  } >>"$server/data/postgresql.conf" || return 1
  pg_ctl_run "$PG_RUN_DIR" start || return 1
  # A file the caller owns, mode 0600, as libpq wants it: host (the socket folder), port,
  # database, user, password; ':' and '\' escaped.
  local escaped=${password//\\/\\\\}
  (umask 077 && printf '%s:*:*:%s:%s\n' "${server//:/\\:}" "$PG__SUPERUSER" "${escaped//:/\\:}" \
    >"$PG_RUN_DIR/pgpass") || return 1
  export PGPASSFILE=$PG_RUN_DIR/pgpass
  export VX_TEST_POSTGRES="postgresql:///postgres?host=$(pg__uri_escape "$server")&user=$PG__SUPERUSER"
}

# pg_ctl_run RUN_DIR start|stop: starts (waiting until it takes connections) or stops the
# server of a run folder; a test of a server that goes away and comes back uses it (ctl.sh).
pg_ctl_run() {
  local run=${1:?pg_ctl_run needs the run folder} action=${2:?pg_ctl_run needs start or stop}
  local data=$run/server/data
  [[ -d $data ]] || { pg__say "no cluster in $run"; return 1; }
  case $action in
    start)
      if ! pg__as_server "$PG_BIN/pg_ctl" -D "$data" -w -t 60 -l "$run/server/server.log" start \
        >"$run/pg_ctl.log" 2>&1; then
        pg__say "the server in $run did not start:"
        cat "$run/pg_ctl.log" "$run/server/server.log" >&2 2>/dev/null
        return 1
      fi ;;
    stop) pg__as_server "$PG_BIN/pg_ctl" -D "$data" -m fast -w stop >"$run/pg_ctl.log" 2>&1 ;;
    *) pg__say "pg_ctl_run: start or stop, not $action"; return 1 ;;
  esac
}

# pg_stop: stops the server and removes the run folder (kept with PG_KEEP_RUN_DIR=1).
pg_stop() {
  [[ -n $PG_RUN_DIR ]] || return 0
  [[ -d $PG_RUN_DIR/server/data ]] && { pg_ctl_run "$PG_RUN_DIR" stop || pg__say "the server in $PG_RUN_DIR did not stop cleanly"; }
  if [[ ${PG_KEEP_RUN_DIR:-0} == 1 ]]; then
    pg__say "run folder kept: $PG_RUN_DIR"
  else
    rm -rf -- "$PG_RUN_DIR"
  fi
  PG_RUN_DIR=""
  unset VX_TEST_POSTGRES PGPASSFILE
}
