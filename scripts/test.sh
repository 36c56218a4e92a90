#!/usr/bin/env bash
# Builds the library and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

echo "== Linux build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== Windows (i686) build and tests under Wine"
scripts/setup-windows.sh "$PWD/build-win/deps"
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake \
  -DCMAKE_PREFIX_PATH="$PWD/build-win/deps" >/dev/null
cmake --build build-win -j "$jobs"
status=0
ctest --test-dir build-win --output-on-failure -j "$jobs" || status=$?
scripts/wine-run.sh --shutdown build-win
exit "$status"
