#!/usr/bin/env bash
# Packs files with the Windows build under Wine, then reads the archive with python's zipfile
# and unzip on Linux.
#
#   check_windows_zip.sh EMULATOR PACK_EXE PYTHON UNZIP WORK_DIR
set -euo pipefail
emulator=$1 pack=$2 python=$3 unzip=$4 work=$5
describe="$(cd "$(dirname "$0")" && pwd)/describe_zip.py"

rm -rf "$work" && mkdir -p "$work/CrashDump/sub"
cd "$work"
printf 'cpu_vendor=GenuineIntel\r\nos_version=WV_WIN10\r\n' > CrashDump/a.di
head -c 40000 /dev/urandom > CrashDump/sub/raw.bin
: > CrashDump/empty.script

# Backslashes and slashes as a Windows host would pass them.
"$emulator" "$pack" 'CrashDump\win.zip' 'CrashDump\a.di' 'CrashDump/sub\raw.bin' CrashDump/empty.script > pack.log

listing=$("$python" "$describe" CrashDump/win.zip CrashDump/a.di CrashDump/sub/raw.bin CrashDump/empty.script)
expected="entries=3 comment=0 crc=ok
a.di method=8 flags=0 needed=20 made=0 system=0 attr=0 extra=0 comment=0 size=46 time=ok content=same
raw.bin method=8 flags=0 needed=20 made=0 system=0 attr=0 extra=0 comment=0 size=40000 time=ok content=same
empty.script method=8 flags=0 needed=20 made=0 system=0 attr=0 extra=0 comment=0 size=0 time=ok content=same"
if [ "$listing" != "$expected" ]; then
  printf 'archive made under Wine reads as:\n%s\nexpected:\n%s\n' "$listing" "$expected" >&2
  exit 1
fi
"$unzip" -tq CrashDump/win.zip
# Windows text-mode stdout ends lines in CR LF.
tr -d '\r' < pack.log | grep -qx 'zipTo success '
