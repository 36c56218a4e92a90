#!/usr/bin/env bash
# Installs the Debian packages that the Linux build, its tests and the example need.
# Quiet, and quick when everything is already there.
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config zlib1g-dev libminizip-dev libcurl4-openssl-dev
          libgtest-dev libcpp-httplib-dev libboost-dev libcli11-dev libpci-dev pci.ids python3 unzip time
          bubblewrap clang clang-tidy libclang-rt-14-dev curl
          libsqlite3-dev nlohmann-json3-dev libssl-dev chromium optipng valgrind luajit mono-mcs
          llvm-14 llvm-14-dev lld-14 gcc-mingw-w64-i686 libdeflate-dev libpq-dev postgresql-15 nginx
          ceph-mon ceph-osd radosgw)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # nginx, PostgreSQL and Ceph (a monitor, an OSD, the object gateway) are for the tests, which
  # start private ones: the packages must not start the system's own (on ports 80, 5432...) as
  # they install. Debian's invoke-rc.d asks policy-rc.d, and 101 says "not now"; one that is
  # there already is left as it is.
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# made by WCrashHandler scripts/setup.sh for the length of one install\nexit 101\n' >"$policy"
    chmod 0755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
