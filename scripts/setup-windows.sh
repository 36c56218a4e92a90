#!/usr/bin/env bash
# Prepares a cross build for 32-bit Windows: Debian's mingw-w64 and Wine, then
# minizip, libcurl and GoogleTest built for i686-w64-mingw32 into PREFIX, the
# header-only cpp-httplib that the network tests serve with, CLI11's headers
# for the wcrash tool, and a Wine prefix to run the tests in.
#
#   scripts/setup-windows.sh PREFIX        e.g. build-win/deps
#
# Beside PREFIX (in its parent, e.g. build-win/) it keeps:
#   deps-src/    Debian source packages zlib (for minizip), curl and cpp-httplib
#                (whose packaged header needs a Linux-only library); delete it
#                to pick up a newer Debian version (CMake's own output is in src/)
#   deps-build/  build trees and logs of the dependencies
#   wineprefix/  the Wine prefix that scripts/wine-run.sh finds
# PREFIX/.stamp records what was built; when it still matches, nothing is
# rebuilt, and a run with nothing to do prints nothing.
set -euo pipefail

me=setup-windows
die() { echo "$me: $*" >&2; exit 1; }
say() { echo "$me: $*"; }

[ $# -eq 1 ] || die "usage: $0 PREFIX"
self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)/$(basename "${BASH_SOURCE[0]}")
toolchain=$(cd "$(dirname "$self")/../cmake/toolchains" && pwd -P)/i686-w64-mingw32.cmake
[ -f "$toolchain" ] || die "missing $toolchain"
mkdir -p "$1"
prefix=$(cd "$1" && pwd -P)
top=$(dirname "$prefix")
srcdir=$top/deps-src
builddir=$top/deps-build
logdir=$builddir/logs
wineprefix=$top/wineprefix
jobs=$(nproc)
triple=i686-w64-mingw32

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
wine_env=(env -u DISPLAY -u WAYLAND_DISPLAY WINEDEBUG=-all LC_ALL=C.UTF-8
  "WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d")

# run LOG CMD...: the step's output goes to LOG and is shown only on failure.
run() {
  local log=$1
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "$me: failed: $*" >&2
    echo "---- last 100 lines of $log" >&2
    tail -n 100 "$log" >&2
    exit 1
  fi
}

# ---- Debian packages --------------------------------------------------------
# clang-14, lld-14 and llvm-14 build the Visual C++-ABI host of the C interface and its
# import libraries (llvm-dlltool makes WCrashHandler.lib).
pkgs=(g++-mingw-w64-i686 mingw-w64-tools binutils-mingw-w64-i686
  libz-mingw-w64-dev googletest libcli11-dev cmake ninja-build dpkg-dev wine wine32
  clang-14 lld-14 llvm-14)
# dpkg -s also succeeds for removed-but-not-purged packages, so ask for the state.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${pkgs[@]}" 2>/dev/null || true)
missing=()
for p in "${pkgs[@]}"; do
  grep -qx "$p installed" <<<"$installed" || missing+=("$p")
done

# ---- what the build needs ---------------------------------------------------
src_ok() { # PKG FILE: the unpacked source package PKG has FILE
  compgen -G "$srcdir/$1_*.dsc" >/dev/null && compgen -G "$srcdir/$1-*/$2" >/dev/null
}
need_src=()
src_ok zlib contrib/minizip/zip.c || need_src+=(zlib)
src_ok curl CMakeLists.txt || need_src+=(curl)
src_ok cpp-httplib httplib.h || need_src+=(cpp-httplib)

have_deb_src() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]|^Types:.*[[:space:]]deb-src([[:space:]]|$)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}

# Mirrors every configured "deb" entry as "deb-src", so apt-get source uses the
# same archives, suites and keys.
add_deb_src() {
  local f d822 oneline
  # (No .sources file at all, as on a debootstrapped system, must not end the script.)
  d822=$(for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    cat "$f"
    echo
  done | awk 'BEGIN { RS = ""; FS = "\n" }
    {
      deb = 0
      for (i = 1; i <= NF; i++)
        if ($i ~ /^Types:/ && $i ~ /[: ]deb( |$)/) deb = 1
      if (!deb) next
      print "Types: deb-src"
      for (i = 1; i <= NF; i++)
        if ($i !~ /^Types:/ && $i !~ /^#/) print $i
      print ""
    }')
  oneline=$(sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true)
  [ -n "$d822$oneline" ] || die "no deb entries in /etc/apt to derive deb-src from"
  if [ -n "$d822" ]; then
    printf '# Added by %s for apt-get source.\n%s\n' "$me" "$d822" |
      $sudo tee /etc/apt/sources.list.d/wcrash-deb-src.sources >/dev/null
  fi
  if [ -n "$oneline" ]; then
    printf '# Added by %s for apt-get source.\n%s\n' "$me" "$oneline" |
      $sudo tee /etc/apt/sources.list.d/wcrash-deb-src.list >/dev/null
  fi
}

need_update=0
if [ ${#missing[@]} -gt 0 ] || [ ${#need_src[@]} -gt 0 ]; then
  mkdir -p "$logdir"
fi
if [ ${#missing[@]} -gt 0 ]; then
  need_update=1
  if [[ " ${missing[*]} " == *" wine32 "* ]] &&
    ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386 # wine32 is an i386 package
  fi
fi
if [ ${#need_src[@]} -gt 0 ]; then
  if ! have_deb_src; then
    add_deb_src
    need_update=1
  elif ! compgen -G "/var/lib/apt/lists/*_Sources*" >/dev/null; then
    need_update=1
  fi
fi
if [ $need_update = 1 ]; then
  say "apt-get update"
  run "$logdir/apt.log" $sudo apt-get -o DPkg::Lock::Timeout=600 update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  run "$logdir/apt.log" $sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
fi

if [ ! -f "/usr/$triple/lib/libz.a" ] || [ ! -f "/usr/$triple/include/zlib.h" ]; then
  die "static zlib for $triple missing (libz-mingw-w64-dev)"
fi

# ---- Wine prefix (boots in the background while the libraries build) --------
make_wineprefix() {
  local tmp=$top/wineprefix.tmp
  rm -rf "$tmp"
  # Built aside and moved in, so an interrupted boot never looks finished.
  # (run's "if" turns off set -e in here, hence the explicit returns.)
  WINEPREFIX=$tmp timeout 600 "${wine_env[@]}" wineboot -i || return
  WINEPREFIX=$tmp timeout 120 wineserver -w || return
  rm -rf "$wineprefix" && mv "$tmp" "$wineprefix"
}
wine_pid=
if [ ! -f "$wineprefix/system.reg" ]; then
  mkdir -p "$logdir"
  say "creating Wine prefix $wineprefix"
  : >"$logdir/wineboot.log"
  (run "$logdir/wineboot.log" make_wineprefix) &
  wine_pid=$!
fi

# ---- Debian source packages -------------------------------------------------
# Some mirrors serve no sources for debian-security (404), so fall back to the
# newest older version of the package that downloads.
fetch_source() {
  local v
  apt-get source -q "$1" && return
  for v in $(apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -urV); do
    rm -rf "./$1"[-_]*
    apt-get source -q "$1=$v" && return
  done
  return 1
}
if [ ${#need_src[@]} -gt 0 ]; then
  say "apt-get source ${need_src[*]}"
  rm -rf "$srcdir.tmp"
  mkdir -p "$srcdir.tmp" "$srcdir"
  : >"$logdir/apt-source.log"
  for p in "${need_src[@]}"; do
    (cd "$srcdir.tmp" && fetch_source "$p" >>"$logdir/apt-source.log" 2>&1) || {
      cat "$logdir/apt-source.log" >&2
      die "apt-get source $p failed"
    }
  done
  for p in "${need_src[@]}"; do
    rm -rf "$srcdir/${p}"[-_]*
    mv "$srcdir.tmp/${p}"[-_]* "$srcdir/"
  done
  rm -rf "$srcdir.tmp"
  for p in "${need_src[@]}"; do
    src_ok "$p" . || die "apt-get source $p gave no source tree"
  done
fi
zlib_src=$(compgen -G "$srcdir/zlib-*/contrib/minizip" | head -n 1)
curl_src=$(dirname "$(compgen -G "$srcdir/curl-*/CMakeLists.txt" | head -n 1)")
httplib_src=$(dirname "$(compgen -G "$srcdir/cpp-httplib-*/httplib.h" | head -n 1)")

# ---- the libraries ----------------------------------------------------------
stamp_text() {
  basename -a "$srcdir"/zlib_*.dsc "$srcdir"/curl_*.dsc "$srcdir"/cpp-httplib_*.dsc
  dpkg-query -W -f='${Package} ${Version}\n' g++-mingw-w64-i686 libz-mingw-w64-dev googletest libcli11-dev cmake
  cat "$self" "$toolchain" | sha256sum | cut -d' ' -f1
}
want_stamp=$(stamp_text)
built() {
  [ "$(cat "$prefix/.stamp" 2>/dev/null)" = "$want_stamp" ] &&
    [ -f "$prefix/lib/libminizip.a" ] && [ -f "$prefix/lib/libcurl.a" ] &&
    [ -f "$prefix/lib/libgtest.a" ] && [ -f "$prefix/include/httplib.h" ] &&
    [ -f "$prefix/include/CLI/CLI.hpp" ]
}

cmake_cross=(cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
  -DBUILD_SHARED_LIBS=OFF)

# cmake_build NAME SRC [CMAKE ARGS...]: configure, build and install one library.
cmake_build() {
  local name=$1 src=$2 log=$logdir/$1.log
  shift 2
  : >"$log"
  run "$log" "${cmake_cross[@]}" -S "$src" -B "$builddir/$name" "$@"
  run "$log" cmake --build "$builddir/$name" -j "$jobs"
  run "$log" cmake --install "$builddir/$name"
}

build_minizip() {
  # Only zip/unzip with their file back-ends; the rest of contrib/minizip are
  # command-line tools.
  mkdir -p "$builddir/minizip-src"
  cat >"$builddir/minizip-src/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(minizip C)
find_package(ZLIB REQUIRED)
set(d "${MINIZIP_DIR}")
# Mirrors the CVE-2023-45853 fix that Debian ships only in bookworm-security
# (whose sources some mirrors lack): names, comments and extra fields longer
# than a zip header's 16-bit length field are refused instead of overflowing.
file(READ ${d}/zip.c zip_c)
set(anchor "    if (file == NULL)\n        return ZIP_PARAMERROR;\n\n#ifdef HAVE_BZIP2")
string(FIND "${zip_c}" "${anchor}" at)
string(REGEX MATCH "strlen\\(filename\\) *> *0xffff" fixed "${zip_c}")
if(NOT fixed)
  if(at EQUAL -1)
    message(FATAL_ERROR "zip.c: no place found for the header length check")
  endif()
  string(REPLACE "${anchor}" "    if (file == NULL)\n        return ZIP_PARAMERROR;\n\n    if ((filename != NULL && strlen(filename) > 0xffff) ||\n        (comment != NULL && strlen(comment) > 0xffff) ||\n        size_extrafield_local > 0xffff || size_extrafield_global > 0xffff)\n        return ZIP_PARAMERROR;\n\n#ifdef HAVE_BZIP2" zip_c "${zip_c}")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/zip.c "${zip_c}")
add_library(minizip STATIC ${CMAKE_BINARY_DIR}/zip.c ${d}/unzip.c ${d}/ioapi.c ${d}/iowin32.c)
target_include_directories(minizip PUBLIC ${d})
target_link_libraries(minizip PUBLIC ZLIB::ZLIB)
install(TARGETS minizip ARCHIVE DESTINATION lib)
file(GLOB headers ${d}/zip.h ${d}/unzip.h ${d}/ioapi.h ${d}/iowin32.h ${d}/crypt.h)
install(FILES ${headers} DESTINATION include/minizip)
EOF
  cmake_build minizip "$builddir/minizip-src" -DMINIZIP_DIR="$zlib_src" -DZLIB_USE_STATIC_LIBS=ON
}

build_curl() {
  # Schannel is the only TLS; every optional third-party feature is off so
  # the static library needs nothing but Windows' own DLLs.
  cmake_build curl "$curl_src" \
    -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_WINDOWS_SSPI=ON \
    -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF -DCURL_USE_BEARSSL=OFF \
    -DCURL_USE_WOLFSSL=OFF -DCURL_USE_NSS=OFF \
    -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DUSE_LIBRTMP=OFF \
    -DENABLE_ARES=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_WIN32_LDAP=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_LTO=OFF
}

build_gtest() {
  # Windows threading is used natively; pthreads would only drag in winpthread.
  cmake_build gtest /usr/src/googletest \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON
}

install_httplib() {
  # The upstream single header, implementation included; the tests link ws2_32 for it.
  install -D -m 644 "$httplib_src/httplib.h" "$prefix/include/httplib.h"
}

install_cli11() {
  # Header-only and the same for every target: Debian's own copy, beside the other headers.
  mkdir -p "$prefix/include/CLI"
  cp -p /usr/include/CLI/*.hpp "$prefix/include/CLI/"
}

if ! built; then
  say "building minizip, libcurl and GoogleTest into $prefix"
  mkdir -p "$logdir"
  rm -rf "$builddir/minizip" "$builddir/curl" "$builddir/gtest" \
    "${prefix:?}/include" "${prefix:?}/lib" "${prefix:?}/bin" "${prefix:?}/share" "${prefix:?}/.stamp"
  # Independent builds; running them side by side overlaps their configure steps.
  build_minizip &
  p1=$!
  build_curl &
  p2=$!
  build_gtest &
  p3=$!
  ok=1
  for p in $p1 $p2 $p3; do wait "$p" || ok=0; done
  [ $ok = 1 ] || die "a library build failed"
  install_httplib
  install_cli11
  printf '%s\n' "$want_stamp" >"$prefix/.stamp"
fi

if [ -n "$wine_pid" ]; then
  wait "$wine_pid" || die "creating the Wine prefix failed"
fi
if [ ${#missing[@]} -gt 0 ] || [ ${#need_src[@]} -gt 0 ] || [ -n "$wine_pid" ] ||
  [ -n "${p1:-}" ]; then
  say "done in ${SECONDS}s"
fi
