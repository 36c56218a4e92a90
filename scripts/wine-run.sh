#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine and passes its exit code
# through; the toolchain file makes this CMAKE_CROSSCOMPILING_EMULATOR.
#
#   scripts/wine-run.sh EXE [ARGS...]
#   scripts/wine-run.sh --shutdown [DIR]   stop the prefix's wineserver
#
# Wine prefix: $WCRASH_WINEPREFIX if set; else the first "wineprefix" folder
# (one holding system.reg) in the program's folder or a parent of it, which is
# where scripts/setup-windows.sh puts it (build-win/deps -> build-win/wineprefix);
# else ${XDG_CACHE_HOME:-$HOME/.cache}/wcrash-wineprefix, which Wine creates.
#
# Optional: WCRASH_WINE_TIMEOUT (seconds, default 600, 0 = none) so that a
# stuck program cannot hang ctest; WCRASH_WINESERVER_PERSIST (seconds the
# wineserver outlives its last client, default 30) so back-to-back runs skip
# its start-up yet nothing lingers for long after the tests.
set -u

find_prefix() {
  if [ -n "${WCRASH_WINEPREFIX:-}" ]; then
    printf '%s\n' "$WCRASH_WINEPREFIX"
    return
  fi
  local d
  d=$(cd "$1" 2>/dev/null && pwd -P) || d=$PWD
  while :; do
    if [ -f "$d/wineprefix/system.reg" ]; then
      printf '%s\n' "$d/wineprefix"
      return
    fi
    [ "$d" = / ] && break
    d=$(dirname "$d")
  done
  printf '%s\n' "${XDG_CACHE_HOME:-$HOME/.cache}/wcrash-wineprefix"
}

if [ $# -eq 0 ]; then
  echo "usage: $0 EXE [ARGS...] | $0 --shutdown [DIR]" >&2
  exit 2
fi

export WINEDEBUG=-all
# Wine turns Windows file names into Unix ones through the locale's character set: without a
# UTF-8 locale (an empty environment, as in containers and CI images, is plain ASCII) a name
# such as "café.txt" cannot be created. A fixed locale also gives every run the same code page
# (C.UTF-8: 1252). WCRASH_WINE_LOCALE picks another UTF-8 locale, and with it Wine's ANSI code
# page (de_DE.UTF-8: 1252, zh_CN.UTF-8: 936); it must exist, in the system or under LOCPATH.
export LC_ALL=${WCRASH_WINE_LOCALE:-C.UTF-8}
# No Mono/Gecko install prompts, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# Headless: without a display Wine uses its null driver instead of trying X.
unset DISPLAY WAYLAND_DISPLAY

if [ "$1" = --shutdown ]; then
  WINEPREFIX=$(find_prefix "${2:-$PWD}")
  export WINEPREFIX
  [ -d "$WINEPREFIX" ] && wineserver -k >/dev/null 2>&1
  exit 0
fi

exe=$1
shift
WINEPREFIX=$(find_prefix "$(dirname "$exe")")
export WINEPREFIX
# Wine creates a missing prefix on first use, but not its parent folders.
[ -d "$WINEPREFIX" ] || mkdir -p "$(dirname "$WINEPREFIX")"

if [ -f "$WINEPREFIX/system.reg" ]; then
  # The first program of a new wineserver starts Wine's background services,
  # which inherit its stdout/stderr and live as long as the server: ctest would
  # wait for them to close its pipes. So a new server gets a throwaway first
  # program with nothing attached. The lock makes parallel runs wait for it;
  # fd 9 is closed for Wine so no long-lived process holds the lock.
  exec 9>>"$WINEPREFIX/.wine-run.lock"
  flock 9
  # Exits non-zero at once when the prefix's server already runs.
  if wineserver -p"${WCRASH_WINESERVER_PERSIST:-30}" </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&-
  fi
  exec 9>&-
fi

limit=${WCRASH_WINE_TIMEOUT:-600}
if [ "$limit" = 0 ]; then
  exec wine "$exe" "$@"
fi
# From a terminal, keep Ctrl-C working (timeout otherwise leaves the tty's
# process group).
fg=
[ -t 0 ] && fg=--foreground
exec timeout $fg -k 10 "$limit" wine "$exe" "$@"
