#!/usr/bin/env bash
# Builds the library and its example host, then packs two sample report files with it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target wcrash_pack -j "$(nproc)" >/dev/null

work=build/example-run
rm -rf "$work" && mkdir -p "$work/CrashDump"
cd "$work"
printf 'cpu_vendor=GenuineIntel\nos_version=WV_WIN10\n' > CrashDump/myscript0.di
printf 'script error at line 42\n' > CrashDump/myscript0.script
echo "Packing two sample report files into $work/CrashDump/myscript0.zip:"
../examples/wcrash_pack CrashDump/myscript0.zip CrashDump/myscript0.di CrashDump/myscript0.script
echo
echo "Made $work/CrashDump/myscript0.zip holding myscript0.di and myscript0.script."
echo "The archive's MD5 differs from run to run: each entry carries its file's last-write time."
