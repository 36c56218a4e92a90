#!/usr/bin/env bash
# The collector under a slow-client attack: starts a collector in the sandbox's /tmp and runs
# bench/collector_attack.py against it (figures without and with the attack).
#
#   bench/collector_attack.sh [PROGRAM] [ARGS FOR collector_attack.py...]
#   bench/collector_attack.sh build/tools/collector/wcrash-collect --attack heads
#
# PROGRAM defaults to build/tools/collector/wcrash-collect; give another build's to compare.
# WCRASH_COLLECTOR_BENCH names another script of bench/ to run against it the same way
# (collector_slow_dump.sh does so); WCRASH_COLLECTOR_ARGS adds options to the collector's.
# The collector runs with --rate 0 (the honest senders share one address) and a group cap
# that keeps everything, its store on the sandbox's tmpfs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${WCRASH_BENCH_SANDBOXED:-0}" != 1 ]; then
  exec scripts/sandbox.sh env WCRASH_BENCH_SANDBOXED=1 bash "$0" "$@"
fi
program=${1:-build/tools/collector/wcrash-collect}
shift || true
[ -x "$program" ] || { echo "missing $program: build first (cmake --build build)" >&2; exit 1; }
work=$(mktemp -d)
ulimit -n "$(ulimit -Hn)"
"$program" collect --port 0 --dir "$work/reports" --rate 0 --group-cap 100000000 --quiet ${WCRASH_COLLECTOR_ARGS:-} >"$work/out" 2>&1 &
collector=$!
trap 'kill $collector 2>/dev/null; wait $collector 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q '/upload into' "$work/out" && break
  sleep 0.1
done
url=$(grep -o 'http://[^ ]*/upload' "$work/out" | head -n 1)
[ -n "$url" ] || { echo "the collector did not start:" >&2; cat "$work/out" >&2; exit 1; }
echo "collector: $program ($url); $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "bench/${WCRASH_COLLECTOR_BENCH:-collector_attack.py}" "$url" --collector-pid "$collector" "$@"
