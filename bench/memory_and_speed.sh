#!/usr/bin/env bash
# Peak memory and run time of getFileMD5 and zipTo on a large file, against md5sum and gzip -6
# (the same deflate level) on the same file in the same run.
#
#   bench/memory_and_speed.sh [SIZE_MIB]     (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-1024}
bench=build/bench/wcrash_bench
[ -x "$bench" ] || { echo "build first: cmake --build build --target wcrash_bench" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Half random, half text, so deflate has real work of both kinds.
head -c $((size_mib * 512 * 1024)) /dev/urandom > "$work/big.bin"
{ yes 'script error at line 42: attempt to index a nil value' || true; } | head -c $((size_mib * 512 * 1024)) >> "$work/big.bin"
printf 'x' > "$work/small.bin"

# Prints "seconds peak_kib" for a command.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time.txt" "$@" >/dev/null
  cat "$work/time.txt"
}

read -r md5_small_s md5_small_kib < <(measure "$bench" md5 "$work/small.bin")
read -r md5_big_s md5_big_kib < <(measure "$bench" md5 "$work/big.bin")
read -r md5sum_s _ < <(measure md5sum "$work/big.bin")
read -r zip_small_s zip_small_kib < <(measure "$bench" zip "$work/small.zip" "$work/small.bin")
read -r zip_big_s zip_big_kib < <(measure "$bench" zip "$work/big.zip" "$work/big.bin")
read -r gzip_s _ < <(measure gzip -6 -k -c "$work/big.bin")

echo "file: ${size_mib} MiB"
printf 'getFileMD5: %6.2f s  peak RSS %6d KiB (+%d KiB over a 1-byte file)  md5sum %.2f s  ratio %.2f\n' \
  "$md5_big_s" "$md5_big_kib" $((md5_big_kib - md5_small_kib)) "$md5sum_s" \
  "$(echo "$md5_big_s / $md5sum_s" | bc -l 2>/dev/null || echo 0)"
printf 'zipTo:      %6.2f s  peak RSS %6d KiB (+%d KiB over a 1-byte file)  gzip -6 %.2f s  ratio %.2f\n' \
  "$zip_big_s" "$zip_big_kib" $((zip_big_kib - zip_small_kib)) "$gzip_s" \
  "$(echo "$zip_big_s / $gzip_s" | bc -l 2>/dev/null || echo 0)"
unzip -tq "$work/big.zip"
