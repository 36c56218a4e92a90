#!/usr/bin/env bash
# The whole road of a report on one machine, with the wcrash tool: capture two script errors
# into ./CrashDump while the collector is down (the send queue keeps them), start a collection
# server on a free loopback port and send the backlog, crash a small host with the crash guard
# and send what its next start packs, show what the server stored, and stop the server.
# Leaves nothing running.
# Needs a Linux build with the collector (the collect command).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target wcrash wcrash_crash_demo -j "$(nproc)" >/dev/null
tool=$PWD/build/tools/wcrash
demo=$PWD/build/examples/wcrash_crash_demo
for command in capture collect; do
  "$tool" "$command" --help >/dev/null 2>&1 || { echo "this build of wcrash has no '$command' command" >&2; exit 1; }
done

work=build/road-run
rm -rf "$work" && mkdir -p "$work"
cd "$work"

# A free loopback port for the collector, which is not started yet.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url=http://127.0.0.1:$port/upload

# capture LINE VERSION: one script error from version VERSION of the host, with the
# parameters a host sets (its error type, its version).
capture() {
  printf 'script error at line %s: attempt to index a nil value\n' "$1" >error.txt
  archive=$("$tool" capture --param guid=road-demo --param version="$2" error.txt | tail -n 1)
  echo "   captured a script error (line $1, version $2) into $work/$archive"
}
echo "1. the collector is down; the same script error twice, from other lines and versions:"
capture 42 1.0
capture 97 1.1
echo "   wcrash send --all while nothing listens on $url:"
"$tool" send --all --url "$url" --budget 2000 2>&1 | sed 's/^/   /' || true
echo "   (both archives stay in CrashDump, and the failure's backoff in CrashDump/mysendqueue.state)"

"$tool" collect --port "$port" --dir reports >collector.log 2>&1 &
collector=$!
stop_collector() {
  kill "$collector" 2>/dev/null || true
  wait "$collector" 2>/dev/null || true
}
trap stop_collector EXIT
started=
for _ in $(seq 100); do
  grep -q '^collecting reports on ' collector.log && started=1 && break
  kill -0 "$collector" 2>/dev/null || break
  sleep 0.1
done
[ -n "$started" ] || { echo "the collector did not start:" >&2; cat collector.log >&2; exit 1; }
echo "2. collector listening: $url; the backlog goes once the backoff has passed:"
"$tool" send --all --url "$url" --budget 5000 2>&1 | sed 's/^/   /'
ls CrashDump/myscript*.zip >/dev/null 2>&1 && { echo "archives are left in CrashDump" >&2; exit 1; }
echo "   the server kept both, so their archives were removed from CrashDump"

echo "3. a native crash: a small host installs the crash guard and writes through a null pointer;"
echo "   its next start packs the report the guard left, which is sent with its parameters:"
# In a subshell without core dumps, whose "Segmentation fault" line goes nowhere.
ended=$( (ulimit -c 0; "$demo" crash 1.1; echo "$?") 2>/dev/null)
[ "$ended" = 139 ] || { echo "the crash demo did not end by SIGSEGV (status $ended)" >&2; exit 1; }
echo "   the crash left: $(ls CrashDump | grep -E '^mymain' | paste -sd' ')"
# zipTo prints its trace on standard output; the last line is the archive.
archive=$("$demo" | tail -n 1)
echo "   packed at the next start: $work/$archive ($(unzip -Z1 "$archive" | paste -sd' '))"
fields=() shown=()
while IFS='=' read -r key value; do
  [ -n "$key" ] && [ -n "$value" ] || continue
  fields+=(--field "$key=$value")
  shown+=("$key=$value")
done <"${archive%.zip}.log"
status=$("$tool" send --url "$url" "${fields[@]}" "$archive" 2>/dev/null | tail -n 1)
echo "   sent it with the parameters of its .log (${shown[*]}): $status"
show_groups() {
  curl -fsS "${url%/upload}/api/groups" | python3 -c '
import json, sys
answer = json.load(sys.stdin)
groups = answer["groups"] if isinstance(answer, dict) else answer
for group in groups:
    versions = ", ".join(v["version"] for v in group.get("versions", []))
    print("   signature: %s" % group["signature"])
    print("   count: %d (versions %s, first seen %s, last seen %s)"
          % (group["count"], versions, group["first_seen"], group["last_seen"]))'
}
echo "4. the collector's API says of its groups (${url%/upload}/api/groups):"
show_groups
echo "5. the crash host's debug file goes to the collector, which resolves the crash with it:"
"$tool" symbols upload --url "${url%/upload}/api/symbols" "$demo" | sed 's/^/   /'
show_groups
crash_id=$(curl -fsS "${url%/upload}/api/groups" | python3 -c '
import json, sys
for group in json.load(sys.stdin)["groups"]:
    if group["signature"].startswith("NATIVE_CRASH"): print(group["id"])')
report_id=$(curl -fsS "${url%/upload}/api/groups/$crash_id" | python3 -c '
import json, sys; print(json.load(sys.stdin)["reports"][0]["id"])')
echo "   the crash's top frames as the collector shows them (${url%/upload}/#/reports/$report_id):"
curl -fsS "${url%/upload}/api/reports/$report_id" | python3 -c '
import json, sys
crash = json.load(sys.stdin)["crash"]
print("   %s at %s, %s" % (crash["code_name"], crash["address"], crash["title"]))
for index, frame in enumerate(crash["threads"][0]["frames"][:4]):
    where = frame["source"][-1] if frame["source"] else None
    text = "%s %s:%d" % (where["function"], where["file"].rsplit("/", 1)[-1], where["line"]) if where \
        else "%s+%s" % (frame["module"], frame["offset"])
    print("   #%d %s (%s)" % (index, text, frame["trust"]))'

stop_collector
trap - EXIT
echo "6. the collector printed:"
sed 's/^/   /' collector.log
echo "7. it stored, in $work/reports:"
find reports -type f ! -path '*/.*' | sort | sed 's/^/   /'
for fields in reports/*.fields reports/*/*.fields; do
  [ -f "$fields" ] || continue
  echo "   $fields:"
  sed 's/^/     /' "$fields"
done
echo "8. done; nothing is left running."
