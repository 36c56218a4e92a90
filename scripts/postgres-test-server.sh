#!/usr/bin/env bash
# A throw-away PostgreSQL 15 server for the tests, on 127.0.0.1 at a private port.
#
#   scripts/postgres-test-server.sh start DIR     # prints the server's URL
#   scripts/postgres-test-server.sh fixture DIR   # start, but a failure is left in DIR/error
#   scripts/postgres-test-server.sh stop DIR
#   scripts/postgres-test-server.sh url DIR       # the URL of a running server
#
# start makes DIR (removing what an earlier run left there) and a folder of the server's own
# for its data, logs and socket: a new one below WCRASH_PG_PARENT (default /tmp), owned by the
# server's user, never below DIR, which may sit in a home folder that user cannot enter. DIR/home
# names that folder. It runs Debian's initdb and pg_ctl from /usr/lib/postgresql/15/bin as an
# unprivileged user (nobody, or WCRASH_PG_USER) when started as root, and waits until the
# server answers. The server listens on 127.0.0.1 only, at a free port between 20000 and
# 59999; it trusts every local connection, so it is for tests alone. DIR/url then holds
#   postgresql://wcrash@127.0.0.1:PORT/postgres
# and DIR/env the same as PGHOST, PGPORT, PGUSER and PGDATABASE lines for a shell.
# The superuser is "wcrash"; make a database per test with CREATE DATABASE. With
# WCRASH_PG_DURABLE=1 the server flushes its commits as a production one does (for figures).
# With WCRASH_PG_STATEMENTS=1 it counts the statements it runs (pg_stat_statements).
# fixture is start for CTest: when the server cannot start, initdb's or pg_ctl's message goes
# to DIR/error and it still exits 0, so that only the tests that need the server fail, each
# with that message, while every other test runs.
# stop shuts the server down (fast, then immediate) and removes DIR and the server's folder;
# it succeeds when no server runs. Inside scripts/sandbox.sh, DIR must be in a build tree or a
# --writable directory, and /tmp is the sandbox's own.
set -euo pipefail

bin=${WCRASH_PG_BIN:-/usr/lib/postgresql/15/bin}
user=${WCRASH_PG_USER:-nobody}

usage() {
  echo "usage: $0 start|fixture|stop|url DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
dir=$2

# Commands run as the server's user when this runs as root (initdb and postgres refuse root).
as_server() {
  if [ "$(id -u)" = 0 ]; then
    local uid gid
    uid=$(id -u "$user")
    gid=$(id -g "$user")
    setpriv --reuid "$uid" --regid "$gid" --clear-groups -- env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
  else
    env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"
  fi
}

# The server's own folder that DIR names; empty when there is none.
server_home() {
  if [ -f "$1/home" ]; then cat "$1/home"; fi
}

# stop_data DATA: stops a server running on that data folder, if any.
stop_data() {
  [ -f "$1/postmaster.pid" ] || return 0
  as_server "$bin/pg_ctl" -D "$1" -m fast -w -t 30 stop >/dev/null 2>&1 ||
    as_server "$bin/pg_ctl" -D "$1" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
}

# remove_server DIR: stops DIR's server and removes its folder and DIR.
remove_server() {
  local home
  home=$(server_home "$1")
  if [ -n "$home" ]; then
    stop_data "$home/data"
    # Only a folder this script made, recognised by its prefix.
    case ${home##*/} in wcrash-postgres.*) rm -rf "$home" ;; esac
  fi
  rm -rf "$1"
}

# fail LINE...: why the server did not start, on standard error and, for fixture, in DIR/error.
fail() {
  printf '%s\n' "$@" >&2
  if [ "$action" = fixture ]; then
    printf '%s\n' "$@" >"$dir/error"
    exit 0
  fi
  exit 1
}

case $action in
  start | fixture)
    [ -d "$dir" ] && remove_server "$dir"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd -P)
    [ -x "$bin/initdb" ] || fail "$0: $bin/initdb not found (apt-get install postgresql-15)"
    parent=${WCRASH_PG_PARENT:-/tmp}
    home=$(mktemp -d "$parent/wcrash-postgres.XXXXXX") || fail "$0: cannot make a folder below $parent"
    echo "$home" >"$dir/home"
    mkdir "$home/socket"
    if [ "$(id -u)" = 0 ]; then chown -R "$user:" "$home" || fail "$0: cannot give $home to $user"; fi
    chmod 0700 "$home"
    as_server "$bin/initdb" -D "$home/data" --username=wcrash --auth=trust --encoding=UTF8 --locale=C.UTF-8 \
      >"$home/initdb.log" 2>&1 || fail "$0: initdb failed:" "$(cat "$home/initdb.log")"
    # Small, quick and private: no fsync (a test server loses nothing that matters), room
    # for the tests' parallel collectors.
    printf '%s\n' "listen_addresses = '127.0.0.1'" "unix_socket_directories = '$home/socket'" \
      'max_connections = 300' 'shared_buffers = 64MB' 'logging_collector = off' >>"$home/data/postgresql.conf"
    # For figures of the statements run (bench/run.sh statements).
    if [ "${WCRASH_PG_STATEMENTS:-0}" = 1 ]; then
      printf '%s\n' "shared_preload_libraries = 'pg_stat_statements'" 'pg_stat_statements.track = all' \
        >>"$home/data/postgresql.conf"
    fi
    if [ "${WCRASH_PG_DURABLE:-0}" != 1 ]; then
      printf '%s\n' 'fsync = off' 'synchronous_commit = off' 'full_page_writes = off' >>"$home/data/postgresql.conf"
    fi
    started=0
    for _ in $(seq 1 20); do
      port=$((20000 + RANDOM % 40000))
      if as_server "$bin/pg_ctl" -D "$home/data" -l "$home/server.log" -o "-p $port" -w -t 60 start \
        >"$home/pg_ctl.log" 2>&1; then
        started=1
        break
      fi
      # A taken port: the server stops at once; try another.
      stop_data "$home/data"
    done
    [ "$started" = 1 ] || fail "$0: PostgreSQL did not start; pg_ctl said:" "$(cat "$home/pg_ctl.log")" \
      "the server's log:" "$(cat "$home/server.log" 2>/dev/null || true)"
    url="postgresql://wcrash@127.0.0.1:$port/postgres"
    echo "$url" >"$dir/url"
    printf 'PGHOST=127.0.0.1\nPGPORT=%s\nPGUSER=wcrash\nPGDATABASE=postgres\n' "$port" >"$dir/env"
    echo "$url"
    ;;
  stop)
    [ -d "$dir" ] && remove_server "$dir"
    exit 0
    ;;
  url)
    [ -f "$dir/url" ] || { echo "$0: no server in $dir" >&2; exit 1; }
    cat "$dir/url"
    ;;
  *) usage ;;
esac
