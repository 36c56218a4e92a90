#!/usr/bin/env bash
# A throw-away single-node Ceph object gateway (S3) for the tests, on 127.0.0.1 at a private port.
#
#   scripts/ceph-test-server.sh start DIR     # prints the gateway's endpoint (http://127.0.0.1:PORT)
#   scripts/ceph-test-server.sh fixture DIR   # start, but a failure is left in DIR/error
#   scripts/ceph-test-server.sh stop DIR
#   scripts/ceph-test-server.sh endpoint DIR  # the endpoint of a running gateway
#
# start makes DIR (removing what an earlier run left there) and runs Debian's ceph-mon, ceph-osd
# and radosgw: one monitor with a fresh fsid, one OSD on a memory store, pools of one copy, no
# authentication between the daemons, only on 127.0.0.1, as the user that runs this. Their
# configuration, logs, sockets and the monitor's data go to a new folder below
# WCRASH_CEPH_PARENT (default /tmp) that DIR/home names. No manager daemon: the gateway needs none. It then makes an S3 user and
# writes DIR/endpoint and DIR/credentials, the latter as
#   AWS_ACCESS_KEY_ID=...
#   AWS_SECRET_ACCESS_KEY=...
# The whole start is bounded (WCRASH_CEPH_START_SECONDS, default 120); past it, or when a
# daemon stops, the daemons' own last log lines say why.
# fixture is start for CTest: when the gateway cannot start, the message goes to DIR/error and
# it still exits 0, so that only the tests that need the gateway fail, each with that message.
# stop ends the daemons this script started (by their pid files) and removes their folder and DIR.
set -euo pipefail

usage() {
  echo "usage: $0 start|fixture|stop|endpoint DIR" >&2
  exit 2
}
[ $# -eq 2 ] || usage
action=$1
dir=$2
limit=${WCRASH_CEPH_START_SECONDS:-120}

# stop_daemons HOME: ends the daemons whose pid files HOME holds, then waits for them (bounded).
stop_daemons() {
  local pidfile pid pids=()
  for pidfile in "$1"/run/*.pid; do
    [ -f "$pidfile" ] || continue
    pid=$(cat "$pidfile")
    # Only a Ceph daemon of this DIR: a pid reused since is left alone.
    if [ -n "$pid" ] && grep -qa -- "$1/ceph.conf" "/proc/$pid/cmdline" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      pids+=("$pid")
    fi
  done
  # Everything they hold is thrown away: a second for a clean exit, then SIGKILL.
  for _ in $(seq 1 10); do
    local alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && return 0
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
}

# remove_server DIR: stops the daemons of DIR's folder and removes it and DIR.
remove_server() {
  local old=""
  [ -f "$1/home" ] && old=$(cat "$1/home")
  if [ -n "$old" ]; then
    stop_daemons "$old"
    # Only a folder this script made, recognised by its prefix.
    case ${old##*/} in wcrash-ceph.*) rm -rf "$old" ;; esac
  fi
  rm -rf "$1"
}

# The last lines of each daemon's log, for a message.
logs() {
  local log
  for log in "$home"/log/*.log; do
    [ -s "$log" ] || continue
    echo "--- ${log##*/}:"
    grep -v '^\s*$' "$log" | tail -n 8
  done
}

fail() {
  local text
  text=$(printf '%s\n' "$@"; logs)
  printf '%s\n' "$text" >&2
  [ -n "$home" ] && stop_daemons "$home"
  if [ "$action" = fixture ]; then
    printf '%s\n' "$text" >"$dir/error"
    exit 0
  fi
  exit 1
}

home=""
started_at=$SECONDS
left() { echo $((limit - (SECONDS - started_at))); }
# run LOG COMMAND...: a step of the start, within what is left of the limit.
run() {
  local log=$1
  shift
  local rest
  rest=$(left)
  [ "$rest" -gt 0 ] || fail "$0: Ceph did not start within ${limit} s"
  timeout "$rest" "$@" >>"$home/log/$log" 2>&1 || fail "$0: $(basename "$1") failed:" "$(tail -n 20 "$home/log/$log")"
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

case $action in
  start | fixture)
    [ -d "$dir" ] && remove_server "$dir"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd -P)
    # The daemons' own folder: short paths for their sockets, and not in a build tree.
    home=$(mktemp -d "${WCRASH_CEPH_PARENT:-/tmp}/wcrash-ceph.XXXXXX") || fail "$0: cannot make a folder in /tmp"
    echo "$home" >"$dir/home"
    mkdir -p "$home/run" "$home/log" "$home/mon" "$home/osd" "$home/rgw"
    for program in ceph-mon ceph-osd radosgw radosgw-admin monmaptool ceph; do
      command -v "$program" >/dev/null || fail "$0: $program not found (apt-get install ceph-mon ceph-osd radosgw)"
    done
    fsid=$(cat /proc/sys/kernel/random/uuid)
    mon_port=$(free_port)
    rgw_port=$(free_port)
    conf=$home/ceph.conf
    cat >"$conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
public addr = 127.0.0.1
ms bind msgr1 = false
ms bind ipv6 = false
auth cluster required = none
auth service required = none
auth client required = none
# Without keys there is no session to encrypt: plain frames with checksums everywhere.
ms mon client mode = crc
ms mon service mode = crc
ms mon cluster mode = crc
ms client mode = crc
ms service mode = crc
ms cluster mode = crc
run dir = $home/run
pid file = $home/run/\$name.pid
admin socket = $home/run/\$name.asok
log file = $home/log/\$name.log
log to stderr = false
err to stderr = true
mon cluster log file = $home/log/cluster.log
crash dir = $home/run/crash
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
[mon]
mon data = $home/mon/\$name
mon initial members = a
[osd]
osd data = $home/osd/\$name
osd objectstore = memstore
memstore device bytes = ${WCRASH_CEPH_MEMSTORE_BYTES:-1073741824}
osd max object name len = 460
osd max object namespace len = 64
[client.rgw.a]
rgw data = $home/rgw
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
rgw enable usage log = false
EOF
    ceph=(ceph -c "$conf" --connect-timeout 10)
    run mon-mkfs.log monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$home/monmap"
    mkdir -p "$home/mon/mon.a"
    run mon-mkfs.log ceph-mon -c "$conf" -i a --mkfs --monmap "$home/monmap"
    run mon-start.log ceph-mon -c "$conf" -i a
    osd_uuid=$(cat /proc/sys/kernel/random/uuid)
    run osd-new.log "${ceph[@]}" osd new "$osd_uuid" 0
    mkdir -p "$home/osd/osd.0"
    run osd-mkfs.log ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid"
    run osd-start.log ceph-osd -c "$conf" -i 0
    # The OSD is up once the monitor says so.
    until "${ceph[@]}" osd dump 2>/dev/null | grep -q '^osd.0 up'; do
      [ "$(left)" -gt 0 ] || fail "$0: the OSD did not come up within ${limit} s"
      sleep 0.5
    done
    run rgw-start.log radosgw -c "$conf" -n client.rgw.a
    until curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$rgw_port/"; do
      rgw_pid=$(cat "$home/run/client.rgw.a.pid" 2>/dev/null || true)
      [ -n "$rgw_pid" ] && ! kill -0 "$rgw_pid" 2>/dev/null && fail "$0: the object gateway stopped"
      [ "$(left)" -gt 0 ] || fail "$0: the object gateway did not answer on 127.0.0.1:$rgw_port within ${limit} s"
      sleep 0.5
    done
    access=$(head -c 15 /dev/urandom | od -An -tx1 | tr -d ' \n' | tr a-f A-F)
    secret=$(head -c 30 /dev/urandom | base64 | tr '+/' 'xy')
    run user.log radosgw-admin -c "$conf" -n client.rgw.a user create --uid=wcrash-test --display-name=wcrash-test \
      --access-key="$access" --secret-key="$secret"
    # The gateway makes its pools at its first bucket and object: done here, so that no test waits for it.
    signed=(curl -s -o /dev/null -w '%{http_code}' --max-time "$(left)" --aws-sigv4 "aws:amz:us-east-1:s3"
      --user "$access:$secret" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
    code=$("${signed[@]}" -X PUT "http://127.0.0.1:$rgw_port/wcrash-warm-up" || true)
    [ "$code" = 200 ] || fail "$0: the object gateway did not make a bucket (HTTP $code)"
    "${signed[@]}" -X PUT --data-binary warm "http://127.0.0.1:$rgw_port/wcrash-warm-up/object" >/dev/null || true
    "${signed[@]}" -X DELETE "http://127.0.0.1:$rgw_port/wcrash-warm-up/object" >/dev/null || true
    "${signed[@]}" -X DELETE "http://127.0.0.1:$rgw_port/wcrash-warm-up" >/dev/null || true
    printf 'AWS_ACCESS_KEY_ID=%s\nAWS_SECRET_ACCESS_KEY=%s\n' "$access" "$secret" >"$dir/credentials"
    chmod 0600 "$dir/credentials"
    endpoint="http://127.0.0.1:$rgw_port"
    echo "$endpoint" >"$dir/endpoint"
    echo "$((SECONDS - started_at))" >"$dir/start-seconds"
    echo "$endpoint"
    ;;
  stop)
    [ -d "$dir" ] && remove_server "$(cd "$dir" && pwd -P)"
    exit 0
    ;;
  endpoint)
    [ -f "$dir/endpoint" ] || { echo "$0: no gateway in $dir" >&2; exit 1; }
    cat "$dir/endpoint"
    ;;
  *) usage ;;
esac
