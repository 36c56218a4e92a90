#!/usr/bin/env bash
# Builds the library and runs the whole test suite:
#   1. Linux build (warnings as errors) and its tests
#   2. the same tests built with AddressSanitizer and UndefinedBehaviorSanitizer, and the Linux
#      test programs under valgrind's memcheck
#   3. clang-tidy over the library's sources
#   4. every fuzz target for a bounded time
#   5. the 32-bit Windows build (warnings as errors) and its tests under Wine
#   6. the SDK archives (scripts/build-sdk.sh into build-sdk/) and the games built against them
#      alone, run under Wine with the Linux archive's collector (tests/sdk/check_sdk.sh)
# Every test run happens inside scripts/sandbox.sh: the machine is read-only there, so a test
# that deletes or overwrites the wrong path fails instead of doing harm. All steps run even
# when one fails; the closing lines give each step's outcome and CTest's result.
#
# Settings: WCRASH_FUZZ_SECONDS (per fuzz target, default 20); WCRASH_NO_SANDBOX=1 runs the tests
# unconfined (only for machines where bubblewrap cannot start); WCRASH_KEEP_FREE_MIB (default
# 8192): when less disk than that is free after the sanitizer or fuzz step, that step's build
# tree, which no later step reads, is removed (the next run builds it again).
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh || exit 1
jobs=$(nproc)
logs=build-logs
rm -rf "$logs" && mkdir -p "$logs"
summary=()
failed=0

# step NAME COMMAND...: runs one step, keeps its output in build-logs/NAME.log as well.
step() {
  local name=$1 started=$SECONDS status
  shift
  echo "== $name"
  "$@" 2>&1 | tee "$logs/$name.log"
  status=${PIPESTATUS[0]}
  local result="passed"
  [ "$status" -eq 0 ] || { result="FAILED (exit $status)"; failed=1; }
  local tests
  tests=$(grep -E 'tests passed, [0-9]+ tests? failed' "$logs/$name.log" | tail -n 1)
  summary+=("$(printf '%-10s %-18s %4ss  %s' "$name" "$result" "$((SECONDS - started))" "$tests")")
}

configure_and_build() { # BUILD_DIR CMAKE_ARGS...
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWCRASH_WERROR=ON "$@" >/dev/null &&
    cmake --build "$dir" -j "$jobs"
}

sandboxed_ctest() { # BUILD_DIR [CTEST ARGS...]
  local dir=$1
  shift
  scripts/sandbox.sh ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

# The sandbox binds the build trees that exist when it starts.
mkdir -p build build-asan build-fuzz build-win build-sdk
if [ "${WCRASH_NO_SANDBOX:-0}" = 1 ]; then
  echo "sandbox: OFF (WCRASH_NO_SANDBOX=1): tests run unconfined"
elif scripts/sandbox.sh true; then
  echo "sandbox: on (bubblewrap; / read-only, writable: build trees and a fresh /tmp)"
else
  echo "sandbox: cannot start; no test runs unconfined unless WCRASH_NO_SANDBOX=1 is set" >&2
  exit 1
fi

# The device entries that the real probe found on this machine, from the test log.
show_probe() { # BUILD_DIR
  grep -A10 -m1 '^device probe on this machine:' "$1/Testing/Temporary/LastTest.log" 2>/dev/null || true
}

linux() {
  configure_and_build build -DCMAKE_EXPORT_COMPILE_COMMANDS=ON || return
  local status=0
  sandboxed_ctest build || status=$?
  show_probe build
  return "$status"
}

# Leak checking is on; a sanitizer report ends the test program, so it fails its test.
sanitizers() {
  configure_and_build build-asan -DWCRASH_SANITIZE=address,undefined -DWCRASH_BUILD_PACKAGE_TEST=OFF &&
    ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1 \
    UBSAN_OPTIONS=print_stacktrace=1 \
    LSAN_OPTIONS=suppressions="$PWD/tests/sanitizer/lsan.supp" \
    sandboxed_ctest build-asan
}

memcheck() {
  scripts/valgrind.sh build
}

tidy() {
  scripts/tidy.sh build
}

fuzz() {
  CC=clang CXX=clang++ configure_and_build build-fuzz -DWCRASH_BUILD_FUZZERS=ON \
    -DWCRASH_SANITIZE=address,undefined -DWCRASH_BUILD_TESTS=OFF -DWCRASH_BUILD_EXAMPLES=OFF \
    -DWCRASH_FUZZ_SECONDS="${WCRASH_FUZZ_SECONDS:-20}" &&
    sandboxed_ctest build-fuzz -V | grep -E '^[0-9]+: .*_fuzz: |tests passed|Test +#|fault|check failed|ERROR'
}

windows() {
  scripts/setup-windows.sh "$PWD/build-win/deps" &&
    configure_and_build build-win \
      -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake \
      -DCMAKE_PREFIX_PATH="$PWD/build-win/deps" &&
    scripts/sandbox.sh bash -c 'status=0
      ctest --test-dir build-win --output-on-failure -j "$1" || status=$?
      scripts/wine-run.sh --shutdown build-win
      exit "$status"' _ "$jobs"
  local status=$?
  show_probe build-win
  return "$status"
}

# The Release trees are removed as soon as each archive is packed; build-sdk/ keeps the two
# archives only. The check unpacks them in the sandbox's fresh /tmp, outside the tree.
# The zip is built a second time in another folder: the same bytes.
sdk() {
  rm -rf build-sdk/out build-sdk/again &&
    WCRASH_WIN_DEPS="$PWD/build-win/deps" scripts/build-sdk.sh build-sdk/out &&
    scripts/sandbox.sh bash tests/sdk/check_sdk.sh build-sdk/out/WCrashHandler-*-win32.zip \
      build-sdk/out/WCrashHandler-*-linux-x86_64.tar.gz "$PWD/build-win/wineprefix" "$PWD/build-win/deps/include" &&
    WCRASH_WIN_DEPS="$PWD/build-win/deps" WCRASH_SDK_ARCHIVES=win32 scripts/build-sdk.sh build-sdk/again >/dev/null &&
    cmp build-sdk/out/WCrashHandler-*-win32.zip build-sdk/again/WCrashHandler-*-win32.zip &&
    echo "ok   the zip built again in another folder is the same bytes" &&
    rm -rf build-sdk/again
}

free_mib() { df -Pk . | awk 'NR == 2 { print int($4 / 1024) }'; }

# The trees together take about 5 GB; a small machine keeps only those later steps read.
free_if_short() { # BUILD_DIR
  local free
  free=$(free_mib)
  if [ "${free:-0}" -lt "${WCRASH_KEEP_FREE_MIB:-8192}" ]; then
    echo "disk: ${free} MiB free; $1 removed (no later step reads it)"
    rm -rf "$1"
  fi
}

echo "disk: $(free_mib) MiB free"
step linux linux
step sanitizers sanitizers
free_if_short build-asan
step valgrind memcheck
step tidy tidy
step fuzz fuzz
free_if_short build-fuzz
step windows windows
step sdk sdk

echo "== summary (${SECONDS}s in all; logs in $logs/)"
printf '%s\n' "${summary[@]}"
exit "$failed"
