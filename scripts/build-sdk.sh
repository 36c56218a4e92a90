#!/usr/bin/env bash
# Builds what a studio downloads: the Windows SDK zip and the Linux tar.gz.
#
#   scripts/build-sdk.sh OUT_DIR
#
# Writes OUT_DIR/WCrashHandler-<version>-win32.zip and OUT_DIR/WCrashHandler-<version>-linux-x86_64.tar.gz
# and prints their paths last. Both are Release builds (optimised) with debug information kept in
# separate files under debug/; the shipped DLL, watcher, tool and shared library are stripped (the
# DLL and the watcher keep their CodeView identity, which crash dumps name). Their contents are the
# same bytes on every run from the same commit: file names, paths and time stamps inside come from
# the commit (SOURCE_DATE_EPOCH, the commit's time unless set), not from the run.
#
# Settings: WCRASH_WIN_DEPS, a prefix with the Windows dependencies already built (default:
# build-win/deps, made by scripts/setup-windows.sh); WCRASH_SDK_ARCHIVES, which to build (default
# "win32 linux"); WCRASH_SDK_KEEP_BUILD=1 keeps the Release build trees (OUT_DIR/build-sdk-win,
# OUT_DIR/build-sdk-linux), which are otherwise removed once packed.
set -euo pipefail
me=build-sdk
die() { echo "$me: $*" >&2; exit 1; }
[ $# -eq 1 ] || die "usage: $0 OUT_DIR"
src=$(cd "$(dirname "$0")/.." && pwd -P)
mkdir -p "$1"
out=$(cd "$1" && pwd -P)
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
version=$(sed -n 's/^project(WCrashHandler VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || die "no version in CMakeLists.txt"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH

# The prefix of the Windows dependencies (libcurl, minizip, CLI11's headers).
windows_deps() {
  if [ -n "${WCRASH_WIN_DEPS:-}" ]; then
    (cd "$WCRASH_WIN_DEPS" && pwd -P)
  else
    "$src/scripts/setup-windows.sh" "$src/build-win/deps" >&2 && echo "$src/build-win/deps"
  fi
}

# Paths in the debug information and in __FILE__ name the source tree as "src" and the build tree
# as "build", so where the checkout lies does not show in the files.
prefix_maps() { # BUILD_DIR
  echo "-g -ffile-prefix-map=$src=src -ffile-prefix-map=$1=build"
}

configure_and_build() { # BUILD_DIR CMAKE_ARGS... -- TARGETS...
  local dir=$1 flags args=()
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  flags=$(prefix_maps "$dir")
  cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    -DWCRASH_BUILD_TESTS=OFF -DWCRASH_BUILD_EXAMPLES=OFF -DWCRASH_BUILD_PACKAGE_TEST=OFF "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$@" >"$dir/build.log" 2>&1 ||
    { tail -n 60 "$dir/build.log" >&2; die "build in $dir failed"; }
}
drop_build() { # BUILD_DIR: the Release tree goes once packed (the disk of a small CI machine)
  [ "${WCRASH_SDK_KEEP_BUILD:-0}" = 1 ] || rm -rf "$1"
}

# The files every archive has besides the build's: licences, bindings and examples.
common_files() { # STAGE KIND
  local stage=$1
  cp "$src/LICENSE" "$stage/LICENSE"
  python3 "$src/scripts/sdk_files.py" notices "$stage/THIRD-PARTY-NOTICES" "$2"
  mkdir -p "$stage/bindings" "$stage/examples"
  cp "$src/examples/csharp/WCrash.cs" "$src/examples/lua/wcrash.lua" "$stage/bindings/"
  cp "$src/examples/sdk/"* "$stage/examples/"
}

# pack STAGE ARCHIVE: the staged folder into its archive, every time stamp the commit's.
pack() {
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
  rm -f "$2"
  python3 "$src/scripts/sdk_files.py" pack "$1" "$2"
  rm -rf "$1"
  archives+=("$2")
}
archives=()
rm -rf "$out/stage"

# ---- Windows: the DLL, the watcher and the tool, built with mingw-w64 ------------------------
build_win32() {
  local win_build=$out/build-sdk-win win_stage=$out/stage/WCrashHandler-$version-win32 module deps
  deps=$(windows_deps) || die "no Windows dependencies"
  rm -rf "$win_build"
  mkdir -p "$win_build"
  echo "$me: Windows Release build in $win_build" >&2
  # No time stamp in the PE headers: the same sources give the same files (the CodeView GUID is
  # the build id, a digest of the contents).
  configure_and_build "$win_build" \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/i686-w64-mingw32.cmake" -DCMAKE_PREFIX_PATH="$deps" \
    "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,--no-insert-timestamp" "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--no-insert-timestamp" \
    -- all
  cmake --install "$win_build" --prefix "$win_stage" --strip >/dev/null
  mkdir -p "$win_stage/debug"
  # The debug files are the unstripped modules: DWARF, call frame information and the same
  # CodeView identity, which `wcrash symbols upload` posts as they are.
  for module in WCrashHandler.dll wcrash_watcher.exe; do
    cp "$win_build/bin/$module" "$win_stage/debug/$module.debug"
  done
  common_files "$win_stage" win32
  drop_build "$win_build"
  pack "$win_stage" "$out/WCrashHandler-$version-win32.zip"
}

# ---- Linux: the shared library and the tool (with the collector) -----------------------------
build_linux() {
  local linux_build=$out/build-sdk-linux linux_stage=$out/stage/WCrashHandler-$version-linux-x86_64 so
  rm -rf "$linux_build"
  mkdir -p "$linux_build"
  echo "$me: Linux Release build in $linux_build" >&2
  # The tool is linked with its installed run path at once: rewriting the build tree's at install
  # would leave the build folder's length in its layout.
  configure_and_build "$linux_build" -DCMAKE_INSTALL_LIBDIR=lib "-DCMAKE_SHARED_LINKER_FLAGS=-Wl,--build-id=sha1" \
    -DCMAKE_BUILD_WITH_INSTALL_RPATH=ON \
    -- WCrashHandler wcrash
  cmake --install "$linux_build" --prefix "$linux_stage" >/dev/null
  mkdir -p "$linux_stage/debug"
  so=$(basename "$(readlink -f "$linux_stage/lib/libWCrashHandler.so")")
  objcopy --only-keep-debug "$linux_stage/lib/$so" "$linux_stage/debug/$so.debug"
  (cd "$linux_stage/debug" && objcopy --strip-unneeded --add-gnu-debuglink="$so.debug" "../lib/$so")
  strip --strip-unneeded "$linux_stage/bin/wcrash"
  common_files "$linux_stage" linux
  drop_build "$linux_build"
  pack "$linux_stage" "$out/WCrashHandler-$version-linux-x86_64.tar.gz"
}

for kind in ${WCRASH_SDK_ARCHIVES:-win32 linux}; do
  case $kind in
    win32) build_win32 ;;
    linux) build_linux ;;
    *) die "WCRASH_SDK_ARCHIVES: unknown archive '$kind' (win32, linux)" ;;
  esac
done
rmdir "$out/stage" 2>/dev/null || true
printf '%s\n' "${archives[@]}"
