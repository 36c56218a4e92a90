#!/usr/bin/env bash
# Runs the Linux test programs under valgrind's memcheck, inside the test sandbox: any memory
# error or leak (definite or possible) fails the run.
#
#   scripts/valgrind.sh [BUILD_DIR] [GTEST_FILTER]
#
# BUILD_DIR defaults to build (configured as scripts/test.sh does when it is missing). Each
# test program's valgrind log goes to BUILD_DIR/valgrind/<program>.<pid>.log, one per process
# (the fault tests fork children, which valgrind follows; programs they start with exec, such
# as python3, unzip and the wcrash tool, run without it). The network tests' loopback servers
# are threads of the test program, so they run under it too. The collector's tests
# (tests/tools/collector) are left out: they start the collector and a headless Chromium.
# The C interface's C host runs under it too, driven by tests/capi/run_host.py. scripts/test.sh runs it on its Linux build.
# tests/sanitizer/valgrind.supp holds the few suppressions, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
filter=${2:-*}

command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 1; }
if [ ! -f "$dir/build.ninja" ]; then
  mkdir -p "$dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWCRASH_WERROR=ON >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" >/dev/null

logs=$dir/valgrind
rm -rf "$logs" && mkdir -p "$logs"
status=0
suppressions=$(pwd)/tests/sanitizer/valgrind.supp
for program in wcrash_tests wcrash_internal_tests wcrash_network_tests wcrash_network_memory_tests wcrash_queue_tests wcrash_cli_tests; do
  [ -x "$dir/tests/$program" ] || continue
  started=$SECONDS
  result=passed
  scripts/sandbox.sh valgrind --error-exitcode=1 --suppressions="$suppressions" --leak-check=full --errors-for-leak-kinds=definite,possible \
    --show-leak-kinds=definite,possible --track-origins=yes --num-callers=30 \
    --log-file="$logs/$program.%p.log" "$dir/tests/$program" --gtest_filter="$filter" \
    >"$logs/$program.out" 2>&1 || { result="FAILED"; status=1; }
  tests=$(grep -E '^\[  PASSED  \]|^\[  FAILED  \] [0-9]+ test|^\[  SKIPPED \] [0-9]+ test' "$logs/$program.out" | tr '\n' ' ')
  errors=$(cat "$logs/$program".*.log | sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' | awk '{s+=$1} END {print s+0}')
  processes=$(ls "$logs/$program".*.log | wc -l)
  echo "$program: $result in $((SECONDS - started)) s; $tests; memcheck errors: $errors in $processes processes"
  if [ "$result" != passed ]; then
    grep -h -B2 -A25 -E 'Invalid|uninitialised|definitely lost in|possibly lost in' "$logs/$program".*.log | head -n 120 || true
    tail -n 30 "$logs/$program.out"
  fi
done

# The C interface's C host; its loopback server (tests/capi/run_host.py) runs outside valgrind.
host=$(cd "$dir" && pwd)/tests/capi/wcrash_capi_host
absolute_logs=$(cd "$logs" && pwd)
if [ -x "$host" ]; then
  started=$SECONDS
  result=passed
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
  scripts/sandbox.sh python3 tests/capi/run_host.py c "$absolute_logs/c-host" "$version" \
    valgrind --error-exitcode=99 --suppressions="$suppressions" --leak-check=full --errors-for-leak-kinds=definite,possible \
    --show-leak-kinds=definite,possible --track-origins=yes --num-callers=30 \
    --log-file="$absolute_logs/wcrash_capi_host.%p.log" -- "$host" >"$logs/wcrash_capi_host.out" 2>&1 ||
    { result="FAILED"; status=1; }
  errors=$(cat "$logs"/wcrash_capi_host.*.log | sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' | awk '{s+=$1} END {print s+0}')
  echo "wcrash_capi_host: $result in $((SECONDS - started)) s; $(tail -n 1 "$logs/wcrash_capi_host.out"); memcheck errors: $errors"
  if [ "$result" != passed ]; then
    grep -h -B2 -A25 -E 'Invalid|uninitialised|definitely lost in|possibly lost in' "$logs"/wcrash_capi_host.*.log | head -n 120 || true
    tail -n 30 "$logs/wcrash_capi_host.out"
  fi
fi
exit "$status"
