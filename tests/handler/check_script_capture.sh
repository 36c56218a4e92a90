#!/usr/bin/env bash
# Runs the script host (under Wine for the Windows build) in a fresh folder, then reads its
# archive with python's zipfile and unzip on Linux.
#
#   check_script_capture.sh EMULATOR HOST PYTHON UNZIP WORK_DIR      (EMULATOR may be empty)
set -euo pipefail
emulator=$1 host=$2 python=$3 unzip=$4 work=$5

rm -rf "$work" && mkdir -p "$work"
cd "$work"
if [ -n "$emulator" ]; then "$emulator" "$host" > host.log; else "$host" > host.log; fi

"$python" - <<'PY'
import zipfile
with zipfile.ZipFile("CrashDump/myscript0.zip") as z:
    assert z.testzip() is None, "CRC mismatch"
    names = z.namelist()
    assert names == ["myscript0.di", "myscript0.script"], names
    for name in names:
        with open("CrashDump/" + name, "rb") as f:
            assert z.read(name) == f.read(), name + " differs from the file"
    info = z.read("myscript0.di").decode("latin-1").replace("\r\n", "\n").splitlines()
    assert len(info) == 14 and info[0].startswith("cpu_freq=") and info[-1].startswith("app_mem="), info
    print("archive ok: " + ", ".join("%s (%d bytes)" % (n, z.getinfo(n).file_size) for n in names))
PY
"$unzip" -tq CrashDump/myscript0.zip
[ "$(cat CrashDump/myscript.idx)" = 0 ]
