#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on its seed corpus and prints what it did.
#
#   run_fuzzer.sh FUZZER SEED_DIR WORK_DIR SECONDS [LIBFUZZER FLAGS...]
#
# New inputs go to WORK_DIR/corpus (the seed directory stays as checked in); a crash is kept
# as WORK_DIR/crash-* and fails the run.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3 seconds=$4
shift 4
mkdir -p "$work/corpus"
rm -f "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds" >"$work/log" 2>&1 || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
echo "$(basename "$fuzzer"): ${runs:-?} runs in ${seconds} s"
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/log"
  echo "$(basename "$fuzzer"): found a fault; its input is in $work" >&2
fi
exit "$status"
