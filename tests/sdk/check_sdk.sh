#!/usr/bin/env bash
# The SDK archives as a studio gets them: unpacked in a fresh folder outside the tree, a Visual
# C++-ABI game (clang-cl, lld-link /safeseh) and the example CMake project under an ordinary
# mingw-w64 toolchain file built against the archive alone (no libcurl headers visible), both run
# under Wine (capture, crash, restart, send to a loopback collector from the Linux archive), and
# their debug files uploaded by the build, after which the crash's top frame names the game's
# function; then the same example against the Linux archive. Runs inside scripts/sandbox.sh (its
# /tmp is the scratch folder).
#
#   tests/sdk/check_sdk.sh ZIP TAR WINEPREFIX CURL_INCLUDE_DIR
set -uo pipefail
[ $# -eq 4 ] || { echo "usage: $0 ZIP TAR WINEPREFIX CURL_INCLUDE_DIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)
zip=$(realpath "$1") tar=$(realpath "$2")
export WCRASH_WINEPREFIX=$3
curl_include=$4
wine_run=$root/scripts/wine-run.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/wcrash-sdk.XXXXXX")
collector_pid=
failures=0

cleanup() {
  [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null && wait "$collector_pid" 2>/dev/null
  "$wine_run" --shutdown "$work" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

check() { # WHAT COMMAND...: runs COMMAND; "ok" or "FAIL" with its output
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then
    echo "ok   $what"
  else
    echo "FAIL $what"
    printf '%s\n' "$out" | tail -n 40 | sed 's/^/     /'
    failures=$((failures + 1))
  fi
}
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

# ---- the archives, read by independent readers ---------------------------------------------
mkdir -p "$work/sdk"
echo "== archive contents"
python3 - "$zip" "$tar" <<'PY' || failures=$((failures + 1))
import sys, tarfile, zipfile
zip_path, tar_path = sys.argv[1:3]
with zipfile.ZipFile(zip_path) as z:
    bad = z.testzip()
    assert bad is None, "damaged entry " + bad
    files = {i.filename.split("/", 1)[1]: i.file_size for i in z.infolist() if not i.is_dir()}
    for name, size in sorted(files.items()):
        print("  %10d  %s" % (size, name))
    want = {"LICENSE", "THIRD-PARTY-NOTICES", "bin/WCrashHandler.dll", "bin/wcrash_watcher.exe", "bin/wcrash.exe",
            "lib/WCrashHandler.lib", "lib/libWCrashHandler.dll.a", "lib/cmake/WCrashHandler/WCrashHandlerConfig.cmake",
            "debug/WCrashHandler.dll.debug", "debug/wcrash_watcher.exe.debug", "include/WCrashHandler/wcrash.h",
            "include/WCrashHandler/WCrashHandler.h", "bindings/WCrash.cs", "bindings/wcrash.lua",
            "examples/CMakeLists.txt", "examples/game.cpp", "examples/game_c.c"}
    missing = want - set(files)
    assert not missing, "missing from the zip: %s" % sorted(missing)
    assert not [n for n in files if "curl" in n.lower()], "libcurl files in the zip"
    notices = z.read(z.namelist()[0].split("/")[0] + "/THIRD-PARTY-NOTICES").decode()
    for library in ("curl", "zlib", "minizip", "mingw-w64", "GCC Runtime Library Exception", "CLI11"):
        assert library in notices, "THIRD-PARTY-NOTICES names no " + library
    licence = z.read(z.namelist()[0].split("/")[0] + "/LICENSE").decode()
    assert licence.startswith("MIT License"), "LICENSE is not the MIT licence"
with tarfile.open(tar_path) as t:
    names = {m.name.split("/", 1)[1] for m in t.getmembers() if "/" in m.name}
    for name in ("bin/wcrash", "lib/libWCrashHandler.so", "lib/cmake/WCrashHandler/WCrashHandlerConfig.cmake",
                 "include/WCrashHandler/wcrash.h", "LICENSE", "THIRD-PARTY-NOTICES"):
        assert name in names, "missing from the tar.gz: " + name
    assert any(n.startswith("debug/libWCrashHandler.so.") for n in names), "no debug file in the tar.gz"
print("  zip and tar.gz read back whole, with every file the layout names")
PY
(cd "$work/sdk" && unzip -q "$zip" && tar xzf "$tar") || { echo "FAIL unpacking"; exit 1; }
win=$(echo "$work"/sdk/WCrashHandler-*-win32)
linux=$(echo "$work"/sdk/WCrashHandler-*-linux-x86_64)
version=${win##*/WCrashHandler-}
version=${version%-win32}

echo "== version resources and identities"
python3 "$here/pe_info.py" "$win/bin/WCrashHandler.dll" "$win/bin/wcrash_watcher.exe" "$win/bin/wcrash.exe" \
  "$win/debug/WCrashHandler.dll.debug" "$win/debug/wcrash_watcher.exe.debug" | sed "s|$win/||" | tee "$work/pe.txt"
for module in WCrashHandler.dll wcrash_watcher.exe wcrash.exe; do
  grep -q "^bin/$module: FileVersion=$version ProductName=WCrashHandler OriginalFilename=$module fixed=$version.0 " \
    "$work/pe.txt" || fail "version resource of bin/$module"
done
for module in WCrashHandler.dll wcrash_watcher.exe; do
  shipped=$(sed -n "s|^bin/$module: .*codeview=||p" "$work/pe.txt")
  debug=$(sed -n "s|^debug/$module.debug: .*codeview=||p" "$work/pe.txt")
  [ -n "$shipped" ] && [ "$shipped" != none ] && [ "$shipped" = "$debug" ] ||
    fail "bin/$module and its debug file share one CodeView identity ($shipped / $debug)"
  i686-w64-mingw32-objdump -h "$win/bin/$module" | grep -q '\.debug_' && fail "bin/$module is not stripped"
done
so=$(readlink -f "$linux/lib/libWCrashHandler.so")
[ "$(readelf -n "$so" | sed -n 's/.*Build ID: //p')" = \
  "$(readelf -n "$linux/debug/$(basename "$so").debug" | sed -n 's/.*Build ID: //p')" ] ||
  fail "the Linux library and its debug file share one build id"
readelf -S "$so" | grep -q '\.gnu_debuglink' || fail "the Linux library names its debug file"

# ---- the headers, both ways a host compiles ------------------------------------------------
echo "== public headers without and with libcurl's"
printf '#include <curl/curl.h>\n' >"$work/curl_probe.cpp"
for compiler in "i686-w64-mingw32-g++-posix -fsyntax-only" "clang-cl-14 --target=i686-pc-windows-msvc /Zs"; do
  # shellcheck disable=SC2086
  $compiler "$work/curl_probe.cpp" >/dev/null 2>&1 && fail "libcurl's headers are visible to ${compiler%% *}"
done
printf '#include <WCrashHandler/WCrashHandler.h>\n#include <curl/curl.h>\nint main() { curl_slist* list = nullptr; MyNetworkHttpMgr::getInstance()->getMyHeader(list); curl_slist_free_all(list); return 0; }\n' \
  >"$work/after.cpp"
printf '#include <winsock2.h>\n#include <curl/curl.h>\n#include <WCrashHandler/WCrashHandler.h>\nint main() { curl_slist* list = nullptr; return MyNetworkHttpMgr::getInstance()->getMyHeader(list) ? 0 : 1; }\n' \
  >"$work/before.cpp"
printf '#include <WCrashHandler/WCrashHandler.h>\nint main() { curl_slist* list = nullptr; return MyNetworkHttpMgr::getInstance()->getMyHeader(list) ? 0 : 1; }\n' \
  >"$work/alone.cpp"
mingw=(i686-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -fsyntax-only "-I$win/include")
check "C++ headers alone (mingw-w64)" "${mingw[@]}" "$work/alone.cpp"
check "C++ headers, then curl.h (mingw-w64)" "${mingw[@]}" "-I$curl_include" -DCURL_STATICLIB "$work/after.cpp"
check "curl.h, then the C++ headers (mingw-w64)" "${mingw[@]}" "-I$curl_include" -DCURL_STATICLIB "$work/before.cpp"

# ---- the collector, from the Linux archive -------------------------------------------------
echo "== collector"
mkdir -p "$work/collector"
echo sym-secret >"$work/symbols.token"
echo wrong-secret >"$work/wrong.token"
"$linux/bin/wcrash" collect --port 0 --dir "$work/collector" --symbols-token-file "$work/symbols.token" \
  >"$work/collector.log" 2>&1 &
collector_pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|^collecting reports on http://127.0.0.1:\([0-9]*\)/upload.*|\1|p' "$work/collector.log")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { cat "$work/collector.log"; echo "FAIL the collector did not start"; exit 1; }
base=http://127.0.0.1:$port
echo "ok   collector on $base"

# The crash report's top frame of the crashed thread, the module versions and the title.
report() { # ID
  python3 - "$base/api/reports/$1" <<'PY'
import json, sys, urllib.request
report = json.load(urllib.request.urlopen(sys.argv[1], timeout=10))
crash = report["crash"]
top = crash["threads"][0]["frames"][0]
function = top["source"][0]["function"] if top["source"] else "-"
versions = {m["name"].split("\\")[-1]: (m["version"], m["debug_id"]) for m in crash["modules"]}
print("top=%s!%s dll_version=%s dll_debug_id=%s title=%s" % (
    top["module"], function, versions.get("WCrashHandler.dll", ("", ""))[0],
    versions.get("WCrashHandler.dll", ("", ""))[1], crash["title"]))
PY
}
# Runs the game's three commands in a fresh folder (through RUNNER, Wine's or env for a Linux
# program): capture, crash, restart and send.
play() { # NAME RUNNER EXE
  local dir=$work/run-$1 run=$2 exe=$3
  mkdir -p "$dir"
  (
    cd "$dir" || exit 1
    "$run" "$exe" capture >"$dir/capture.log" 2>&1 || { cat "$dir/capture.log"; exit 1; }
    # (A shell of its own, whose "Segmentation fault" goes to the log with the rest.)
    bash -c '"$@"; exit $?' _ "$run" "$exe" crash >"$dir/crash.log" 2>&1 &&
      { echo "the crash command did not crash"; exit 1; }
    "$run" "$exe" send "$base/upload" >"$dir/send.log" 2>&1 || { cat "$dir/send.log"; exit 1; }
  ) || return 1
  grep -hE '^(capture|guard install|crash guard|send)' "$dir/capture.log" "$dir/crash.log" "$dir/send.log" | sed "s|^|     $1: |"
  grep -qE '^send:? (result )?0,? sent 2,? left 0' "$dir/send.log"
}
report_count() {
  python3 -c "import json,sys,urllib.request; print(sum(g['count'] for g in json.load(urllib.request.urlopen(sys.argv[1]))['groups']))" \
    "$base/api/groups" 2>/dev/null || echo 0
}

# ---- the Visual C++-ABI game ---------------------------------------------------------------
echo "== Visual C++-ABI game (clang-cl, lld-link /safeseh), CMAKE_PREFIX_PATH=<sdk>"
msvc=(cmake -S "$here/msvc_game" -B "$work/msvc" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_TOOLCHAIN_FILE=$here/clang-cl.cmake" "-DCMAKE_PREFIX_PATH=$win"
  "-DWCRASH_TOOL=$linux/bin/wcrash" "-DGAME_SYMBOLS_URL=$base/api/symbols")
check "configure" "${msvc[@]}" "-DGAME_SYMBOLS_TOKEN_FILE=$work/wrong.token"
grep -q "/safeseh" "$work/msvc/build.ninja" && grep -q "lib/WCrashHandler.lib" "$work/msvc/build.ninja" ||
  fail "the game links WCrashHandler.lib with /safeseh"
# A refused upload fails the build and shows the collector's answer; the setting makes it a warning.
if cmake --build "$work/msvc" >"$work/msvc-refused.log" 2>&1; then
  fail "a refused upload fails the build"
else
  grep -q "the server answered 401" "$work/msvc-refused.log" && echo "ok   a refused upload fails the build:" &&
    grep -m1 "the server answered" "$work/msvc-refused.log" | sed 's/^/     /' ||
    { fail "the failed build shows the collector's answer"; tail -n 20 "$work/msvc-refused.log"; }
fi
check "reconfigure with WCRASH_UPLOAD_WARN_ONLY=ON" "${msvc[@]}" -DWCRASH_UPLOAD_WARN_ONLY=ON
check "a refused upload with WCRASH_UPLOAD_WARN_ONLY=ON only warns" \
  bash -c 'cmake --build "$1" 2>&1 | tee "$2" | grep -q "CMake Warning" && grep -q "answered 401" "$2"' _ \
  "$work/msvc" "$work/msvc-warned.log"
before=$(report_count)
play msvc "$wine_run" "$work/msvc/msvc_game.exe" && echo "ok   run under Wine: capture, crash, restart, send" ||
  fail "run under Wine: capture, crash, restart, send"
wait_reports() { # COUNT
  for _ in $(seq 50); do [ "$(report_count)" -ge "$1" ] && return 0; sleep 0.1; done
  return 1
}
wait_reports $((before + 2)) || fail "the collector holds both of the Visual C++ game's reports"
msvc_crash=$(grep -m1 -o 'report [0-9]*: mymaindump' "$work/collector.log" | sed 's/report \([0-9]*\).*/\1/')
echo "     before the upload: $(report "$msvc_crash")"
check "upload the debug files with the right token (the build step)" \
  bash -c 'cmake "$@" >/dev/null && cmake --build "$0"' "$work/msvc" "${msvc[@]}" \
  "-DGAME_SYMBOLS_TOKEN_FILE=$work/symbols.token" -DWCRASH_UPLOAD_WARN_ONLY=OFF
msvc_report=$(report "$msvc_crash")
echo "     after the upload:  $msvc_report"
[[ $msvc_report == "top=msvc_game.exe!"*msvcUpdateInventory" dll_version=$version.0 "* ]] ||
  fail "the Visual C++ game's crash names msvcUpdateInventory, WCrashHandler.dll $version.0"

# ---- the mingw-w64 CMake project (the archive's example) -----------------------------------
echo "== mingw-w64 example project, plain toolchain file, WCrashHandler_DIR=<sdk>/lib/cmake/WCrashHandler"
check "configure" cmake -S "$win/examples" -B "$work/mingw" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_TOOLCHAIN_FILE=$here/mingw-plain.cmake" "-DWCrashHandler_DIR=$win/lib/cmake/WCrashHandler" \
  "-DWCRASH_TOOL=$linux/bin/wcrash" "-DGAME_SYMBOLS_URL=$base/api/symbols" "-DGAME_SYMBOLS_TOKEN_FILE=$work/symbols.token"
grep -q "libWCrashHandler.dll.a" "$work/mingw/build.ninja" || fail "the mingw-w64 game links libWCrashHandler.dll.a"
check "build, upload of game.exe's debug file" cmake --build "$work/mingw"
for file in WCrashHandler.dll wcrash_watcher.exe; do
  cmp -s "$work/mingw/$file" "$win/bin/$file" || fail "wcrash_copy_runtime put the archive's $file beside game.exe"
done
before=$(report_count)
play mingw "$wine_run" "$work/mingw/game.exe" && echo "ok   run under Wine: capture, crash, restart, send" ||
  fail "run under Wine: capture, crash, restart, send"
wait_reports $((before + 2)) || fail "the collector holds both of the mingw-w64 game's reports"
mingw_crash=$(grep -o 'report [0-9]*: mymaindump' "$work/collector.log" | tail -n 1 | sed 's/report \([0-9]*\).*/\1/')
mingw_report=$(report "$mingw_crash")
echo "     $mingw_report"
[[ $mingw_report == "top=game.exe!updateInventory dll_version=$version.0 "* ]] ||
  fail "the mingw-w64 game's crash names updateInventory, WCrashHandler.dll $version.0"
check "the C host: version, capture and send" bash -c 'cd "$1" && "$2" "$3" "$4/upload" | grep -q "^send: result 0, HTTP 200"' _ \
  "$work/run-mingw" "$wine_run" "$work/mingw/game_c.exe" "$base"

# ---- the Linux archive ----------------------------------------------------------------------
echo "== Linux example project, the system compiler, CMAKE_PREFIX_PATH=<sdk>"
check "configure" cmake -S "$linux/examples" -B "$work/linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_PREFIX_PATH=$linux" "-DGAME_SYMBOLS_URL=$base/api/symbols" "-DGAME_SYMBOLS_TOKEN_FILE=$work/symbols.token"
grep -q "$linux/lib/libWCrashHandler.so" "$work/linux/build.ninja" || fail "the Linux game links the archive's library"
check "build, upload of the game's debug file (the archive's own wcrash)" cmake --build "$work/linux"
before=$(report_count)
play linux env "$work/linux/game" && echo "ok   run: capture, crash, restart, send" || fail "run: capture, crash, restart, send"
wait_reports $((before + 2)) || fail "the collector holds both of the Linux game's reports"
linux_crash=$(grep -o 'report [0-9]*: mymaindump' "$work/collector.log" | tail -n 1 | sed 's/report \([0-9]*\).*/\1/')
linux_report=$(report "$linux_crash")
echo "     $linux_report"
[[ $linux_report == "top=game!updateInventory "* ]] || fail "the Linux game's crash names updateInventory"

# ---- the SDK's own debug files -------------------------------------------------------------
echo "== the archive's debug files"
dll_id=${mingw_report#*dll_debug_id=}
dll_id=${dll_id%% *}
check "debug/ uploads and matches the DLL in the dump ($dll_id)" bash -c \
  '"$1" symbols upload --url "$2" --token-file "$3" "$4" "$5" | grep -q "\"debug_id\":\"$6\""' _ \
  "$linux/bin/wcrash" "$base/api/symbols" "$work/symbols.token" "$win/debug/WCrashHandler.dll.debug" \
  "$win/debug/wcrash_watcher.exe.debug" "$dll_id"

echo "== scratch folder: $(du -sm "$work" | cut -f1) MB; $((failures)) failure(s)"
[ "$failures" -eq 0 ]
