#!/usr/bin/env bash
# The whole road of a report on one machine, with the wcrash tool: start a collection server
# on a free loopback port, capture a sample script error into ./CrashDump, send its archive to
# the server, show what the server stored, and stop the server. Leaves nothing running.
# Needs a Linux build with the collector (the collect command).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target wcrash -j "$(nproc)" >/dev/null
tool=$PWD/build/tools/wcrash
for command in capture collect; do
  "$tool" "$command" --help >/dev/null 2>&1 || { echo "this build of wcrash has no '$command' command" >&2; exit 1; }
done

work=build/road-run
rm -rf "$work" && mkdir -p "$work"
cd "$work"

"$tool" collect --port 0 --dir reports >collector.log 2>&1 &
collector=$!
stop_collector() {
  kill "$collector" 2>/dev/null || true
  wait "$collector" 2>/dev/null || true
}
trap stop_collector EXIT

url=
for _ in $(seq 100); do
  url=$(sed -n 's/^collecting reports on \(http[^ ]*\) into .*/\1/p' collector.log)
  [ -n "$url" ] && break
  kill -0 "$collector" 2>/dev/null || break
  sleep 0.1
done
[ -n "$url" ] || { echo "the collector did not start:" >&2; cat collector.log >&2; exit 1; }
echo "1. collector listening: $url"

printf 'script error at line 42: attempt to index a nil value\n' >error.txt
archive=$("$tool" capture --param guid=road-demo --param version=1.0 error.txt | tail -n 1)
echo "2. captured a script error into $work/$archive"

# The library's trace goes to standard output and libcurl's to standard error; the last line
# is the answer.
status=$("$tool" send --url "$url" --field guid=road-demo --field version=1.0 "$archive" 2>/dev/null | tail -n 1)
echo "3. sent it: $status"
[ ! -e "$archive" ] && echo "   the server kept it, so $archive was removed from CrashDump"

stop_collector
trap - EXIT
echo "4. the collector printed:"
sed 's/^/   /' collector.log
echo "5. it stored, in $work/reports:"
find reports -type f ! -name '.*' | sort | sed 's/^/   /'
for fields in reports/*.fields reports/*/*.fields; do
  [ -f "$fields" ] || continue
  echo "   $fields:"
  sed 's/^/     /' "$fields"
done
echo "6. done; nothing is left running."
