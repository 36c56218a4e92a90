#!/usr/bin/env bash
# A throw-away PostgreSQL 15 server for the tests, on 127.0.0.1 at a private port.
#
#   scripts/postgres-test-server.sh start DIR   # prints the server's URL
#   scripts/postgres-test-server.sh stop DIR
#   scripts/postgres-test-server.sh url DIR     # the URL of a running server
#
# start makes DIR (removing what an earlier run left there), runs Debian's initdb and pg_ctl
# from /usr/lib/postgresql/15/bin as an unprivileged user (nobody, or WCRASH_PG_USER) when
# started as root, and waits until the server answers. The server listens on 127.0.0.1 only,
# at a free port between 20000 and 59999, with its socket in DIR/socket; it trusts every
# local connection, so it is for tests alone. DIR/url then holds
#   postgresql://wcrash@127.0.0.1:PORT/postgres
# and DIR/env the same as PGHOST, PGPORT, PGUSER and PGDATABASE lines for a shell.
# The superuser is "wcrash"; make a database per test with CREATE DATABASE. With
# WCRASH_PG_DURABLE=1 the server flushes its commits as a production one does (for figures).
# stop shuts the server down (fast, then immediate) and removes DIR; it succeeds when no
# server runs. Both run inside scripts/sandbox.sh, where DIR must be in a build tree or a
# --writable directory; every directory above DIR must be searchable by the server's user.
set -euo pipefail

bin=${WCRASH_PG_BIN:-/usr/lib/postgresql/15/bin}
user=${WCRASH_PG_USER:-nobody}

usage() {
  echo "usage: $0 start|stop|url DIR" >&2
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

stop_server() {
  local data=$1/data
  [ -f "$data/postmaster.pid" ] || return 0
  as_server "$bin/pg_ctl" -D "$data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
    as_server "$bin/pg_ctl" -D "$data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
}

case $action in
  start)
    [ -x "$bin/initdb" ] || { echo "$0: $bin/initdb not found (apt-get install postgresql-15)" >&2; exit 1; }
    if [ -d "$dir" ]; then
      stop_server "$dir"
      rm -rf "$dir"
    fi
    mkdir -p "$dir/socket"
    dir=$(cd "$dir" && pwd -P)
    [ "$(id -u)" = 0 ] && chown -R "$user:" "$dir"
    chmod 0700 "$dir"
    as_server "$bin/initdb" -D "$dir/data" --username=wcrash --auth=trust --encoding=UTF8 --locale=C.UTF-8 \
      >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
    # Small, quick and private: no fsync (a test server loses nothing that matters), room
    # for the tests' parallel collectors.
    cat >>"$dir/data/postgresql.conf" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir/socket'
max_connections = 300
shared_buffers = 64MB
logging_collector = off
EOF
    if [ "${WCRASH_PG_DURABLE:-0}" != 1 ]; then
      printf 'fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n' >>"$dir/data/postgresql.conf"
    fi
    started=0
    for _ in $(seq 1 20); do
      port=$((20000 + RANDOM % 40000))
      if as_server "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -o "-p $port" -w -t 60 start >/dev/null 2>&1; then
        started=1
        break
      fi
      # A taken port: the server stops at once; try another.
      stop_server "$dir"
    done
    if [ "$started" != 1 ]; then
      echo "$0: PostgreSQL did not start; its log:" >&2
      cat "$dir/server.log" >&2 || true
      exit 1
    fi
    url="postgresql://wcrash@127.0.0.1:$port/postgres"
    echo "$url" >"$dir/url"
    printf 'PGHOST=127.0.0.1\nPGPORT=%s\nPGUSER=wcrash\nPGDATABASE=postgres\n' "$port" >"$dir/env"
    chmod 0755 "$dir"
    echo "$url"
    ;;
  stop)
    if [ -d "$dir" ]; then
      stop_server "$dir"
      rm -rf "$dir"
    fi
    ;;
  url)
    [ -f "$dir/url" ] || { echo "$0: no server in $dir" >&2; exit 1; }
    cat "$dir/url"
    ;;
  *) usage ;;
esac
