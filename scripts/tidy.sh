#!/usr/bin/env bash
# Runs clang-tidy (checks in .clang-tidy) over the library's and the tools' sources that this
# system compiles, using the compile commands of a Linux build tree.
#
#   scripts/tidy.sh [BUILD_DIR]      default: build
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
[ -f "$build/compile_commands.json" ] ||
  cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The Windows sources are not in a Linux build's commands; the mingw-w64 build checks them
# with its warnings. Signedness is left to GCC's -Wconversion standard (see CompilerChecks.cmake).
mapfile -t sources < <(python3 -c '
import json, sys, os
roots = [os.path.realpath(d) + "/" for d in ("src", "tools")]
for entry in json.load(open(sys.argv[1])):
    f = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    if any(f.startswith(root) for root in roots):
        print(f)' "$build/compile_commands.json" | sort -u)
[ ${#sources[@]} -gt 0 ] || { echo "tidy: no library or tool sources in $build/compile_commands.json" >&2; exit 1; }
log=$build/clang-tidy.log
if ! run-clang-tidy -quiet -p "$build" -j "$(nproc)" -extra-arg=-Wno-sign-conversion \
    -extra-arg=-Wno-unknown-warning-option \
    "${sources[@]}" >"$log" 2>&1 || grep -qE '(warning|error): ' "$log"; then
  grep -E -A3 '(warning|error): ' "$log" | sed 's/\x1b\[[0-9;]*m//g' >&2
  echo "clang-tidy: findings in ${#sources[@]} files (full log: $log)" >&2
  exit 1
fi
echo "clang-tidy: ${#sources[@]} files, no findings"
