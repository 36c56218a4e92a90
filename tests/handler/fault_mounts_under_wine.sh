#!/usr/bin/env bash
# Gives the Windows build's fault tests a read-only and a full CrashDump under Wine:
#
#   fault_mounts_under_wine.sh EMULATOR TEST_EXE WORK_DIR
#
# Wine's server opens files for its programs, so it must see the mounts: the script stops the
# prefix's shared wineserver, enters a private mount namespace (unshare), mounts a read-only
# bind and a 1 MiB tmpfs under WORK_DIR there, and runs the tests in steps, with a wineserver
# of its own that it stops again before leaving. ctest runs it alone (RUN_SERIAL). Exits 77
# (skipped) where mount namespaces are not allowed.
set -u
emulator=$1 exe=$2 work=$3

if [ "${WCRASH_FAULT_INSIDE:-0}" != 1 ]; then
  command -v unshare >/dev/null || { echo "skipped: unshare is not installed"; exit 77; }
  unshare --mount --propagation private true 2>/dev/null ||
    { echo "skipped: no mount namespace for this user (needs CAP_SYS_ADMIN)"; exit 77; }
  "$emulator" --shutdown "$(dirname "$exe")"
  WCRASH_FAULT_INSIDE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

status=0
run() { # DIR PHASE TEST
  (cd "$1" && WCRASH_FAULT_PHASE=$2 "$emulator" "$exe" --gtest_brief=1 --gtest_filter="ReportFaultUnderMount.$3") ||
    { echo "step $2 of $3 failed"; status=1; }
}
finish() {
  "$emulator" --shutdown "$(dirname "$exe")"
  umount "$work/read-only/CrashDump" "$work/full" 2>/dev/null
  exit "$status"
}

rm -rf "$work" && mkdir -p "$work/read-only" "$work/full" || exit 1
mount -t tmpfs -o size=1m,mode=0755 wcrash-fault "$work/full" || { echo "skipped: cannot mount a tmpfs"; exit 77; }

run "$work/read-only" prepare ReadOnlyCrashDumpKeepsEveryReport
mount --bind "$work/read-only/CrashDump" "$work/read-only/CrashDump" &&
  mount -o remount,bind,ro "$work/read-only/CrashDump" || { echo "cannot remount read-only"; status=1; finish; }
run "$work/read-only" fault ReadOnlyCrashDumpKeepsEveryReport

run "$work/full" prepare FullCrashDumpKeepsEveryReportAndPacksAgainOnceThereIsRoom
# One large write fills the tmpfs to its last page (the final write comes back short, then ENOSPC).
dd if=/dev/zero of="$work/full/filler" bs=1M count=2 2>/dev/null
[ "$(df --output=avail "$work/full" | tail -n 1)" -eq 0 ] || { echo "the tmpfs did not fill up"; status=1; }
run "$work/full" fault FullCrashDumpKeepsEveryReportAndPacksAgainOnceThereIsRoom
rm -f "$work/full/filler"
run "$work/full" room FullCrashDumpKeepsEveryReportAndPacksAgainOnceThereIsRoom
finish
