#!/usr/bin/env bash
# postFileData over loopback against `curl --data-binary @file` to the same server in the same
# run, and encodeMultipartFormData against memcpy; prints only the figures.
#
#   bench/http_upload.sh [SIZE_MIB] [RUNS]     (default 64 MiB, best of 5)
set -euo pipefail
cd "$(dirname "$0")/.."
bench=build/bench/wcrash_http_bench
[ -x "$bench" ] || { echo "build first: cmake --build build --target wcrash_http_bench" >&2; exit 1; }
command -v curl >/dev/null || { echo "the comparison needs the curl program (apt-get install curl)" >&2; exit 1; }
status=0
"$bench" "${1:-64}" "${2:-5}" 2>/dev/null | grep '^bench:' || status=$?
exit "$status"
