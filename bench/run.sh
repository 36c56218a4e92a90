#!/usr/bin/env bash
# Speed and memory figures of the library beside peer tools in the same run, one line per
# figure with its ratio and goal.
#
#   bench/run.sh [ROW...]        rows: md5 zip memory encode upload script probe crash guardcalls
#                                sessionstart triage pages alerts sessions symbolize debugfile
#                                scale statements migrate; startup (Windows build only)
#                                (default: all, in that order)
#
# Build first with the test command's build type: scripts/test.sh, or
#   cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build build
# Settings: WCRASH_BENCH_BUILD (build tree, default build), WCRASH_BENCH_RUNS (runs per figure,
# median taken, default 5), WCRASH_BENCH_CPU (the core everything is pinned to, default the
# last one), WCRASH_BENCH_MIB (size of the generated files, default 256), WCRASH_BENCH_HTTP_MIB
# (size of the encoded and uploaded file, default 64), WCRASH_BENCH_SCRIPT_CPUS (the cores of the
# script row; default for a Linux build the pinned one and the one before it, as a capture of a
# large text writes two of its files on a second thread; for a Windows build the pinned one),
# WCRASH_BENCH_SCALE_UPLOADS (uploads per figure of the scale row, default 2000),
# WCRASH_BENCH_MIGRATE_REPORTS (reports of the migrate row's store, default 120000).
#
# A Windows build tree (WCRASH_BENCH_BUILD=build-win, configured as scripts/test.sh does) has
# the rows script, probe, guardcalls and startup, its programs run under Wine (scripts/wine-run.sh).
#
# The whole script runs inside scripts/sandbox.sh; the generated files live in its fresh /tmp
# (a tmpfs, so no disk is timed). Each figure takes the median over the runs, with the
# contenders of one figure taking turns, so that a machine that gets busier midway slows them
# alike. MB is 10^6 bytes.
#
# Adding a row: write a function row_NAME that prints its lines with `figure`, add NAME to
# ROWS below, and build its program into the build tree (bench/CMakeLists.txt).
set -euo pipefail
cd "$(dirname "$0")/.."

ROWS=(md5 zip memory encode upload script probe crash guardcalls sessionstart triage pages alerts sessions symbolize debugfile scale statements migrate)

if [ "${WCRASH_BENCH_SANDBOXED:-0}" != 1 ]; then
  exec scripts/sandbox.sh env WCRASH_BENCH_SANDBOXED=1 bash "$0" "$@"
fi

build=${WCRASH_BENCH_BUILD:-build}
runs=${WCRASH_BENCH_RUNS:-5}
cpu=${WCRASH_BENCH_CPU:-$(($(nproc) - 1))}
mib=${WCRASH_BENCH_MIB:-256}
http_mib=${WCRASH_BENCH_HTTP_MIB:-64}
# A Windows build tree (its programs in bin/*.exe) runs its programs under Wine; it has the
# rows script, probe, guardcalls and startup.
if [ -x "$build/bin/wcrash_script_error_bench.exe" ]; then
  windows=1
  ROWS=(script probe guardcalls sessionstart startup)
else
  windows=0
fi
# Under Wine every file call is a round trip to the wineserver, which on a second core of a VM
# costs two to three times what it costs on the program's own core; so one core there.
if [ "$windows" = 1 ]; then
  script_cpus=${WCRASH_BENCH_SCRIPT_CPUS:-$cpu}
else
  script_cpus=${WCRASH_BENCH_SCRIPT_CPUS:-$((cpu > 0 ? cpu - 1 : cpu)),$cpu}
fi

# program NAME: the path of a bench program of the build tree; stops the script if it is missing.
program() {
  local path=$build/bench/$1
  [ "$windows" = 1 ] && path=$build/bin/$1.exe
  [ -x "$path" ] || { echo "missing $path: build first (cmake --build $build)" >&2; exit 1; }
  echo "$path"
}

# run PROGRAM ARGS...: runs a bench program, under Wine for a Windows build.
run() {
  if [ "$windows" = 1 ]; then scripts/wine-run.sh "$@"; else "$@"; fi
}

bench=
zlib_peer=
work=$(mktemp -d)
trap 'rm -rf "$work"; [ "$windows" = 1 ] && scripts/wine-run.sh --shutdown "$build"' EXIT

cpus=$(nproc)
if taskset -cp "$cpu" $$ >/dev/null 2>&1; then
  pinned="pinned to CPU $cpu"
else
  pinned="not pinned (taskset failed)"
fi

# --- helpers ---------------------------------------------------------------------------------

# Generated inputs, made on first use: log-like text and random bytes.
text_file() {
  [ -f "$work/text.log" ] || "$bench" log-text "$work/text.log" "$mib"
  echo "$work/text.log"
}
random_file() {
  [ -f "$work/random.bin" ] || head -c $((mib << 20)) /dev/urandom >"$work/random.bin"
  echo "$work/random.bin"
}

# race FUNCTION...: runs each function $runs times, taking turns, and leaves the median wall
# time of each in seconds in median[FUNCTION]. A function that fails stops the script.
declare -A median
race() {
  local -A samples=()
  local fn round start
  for ((round = 0; round < runs; round++)); do
    for fn in "$@"; do
      start=$EPOCHREALTIME
      "$fn" >"$work/last.out" 2>&1 || { echo "$fn failed:" >&2; cat "$work/last.out" >&2; exit 1; }
      samples[$fn]+="$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f", b - a }') "
    done
  done
  for fn in "$@"; do
    median[$fn]=$(tr ' ' '\n' <<<"${samples[$fn]}" | grep . | sort -g |
      awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  done
}

# mbps BYTES SECONDS
mbps() { awk -v n="$1" -v s="$2" 'BEGIN { printf "%.1f", n / s / 1e6 }'; }

# ratio A B: A / B to two places.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# at_least VALUE GOAL: "met" or "MISSED"; below and at_most likewise.
at_least() { awk -v v="$1" -v g="$2" 'BEGIN { print (v >= g) ? "met" : "MISSED" }'; }
below() { awk -v v="$1" -v g="$2" 'BEGIN { print (v < g) ? "met" : "MISSED" }'; }
at_most() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g) ? "met" : "MISSED" }'; }

# bench_value NAME: the seconds on the line "bench: NAME SECONDS" of $work/http.out.
bench_value() {
  local value
  value=$(awk -v n="$1" '$1 == "bench:" && $2 == n { print $3 }' "$work/http.out")
  [ -n "$value" ] || { echo "wcrash_http_bench printed no figure $1" >&2; exit 1; }
  echo "$value"
}

# peak_kib COMMAND...: the command's peak resident set in KiB.
peak_kib() {
  /usr/bin/time -f '%M' -o "$work/time.txt" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  tail -n 1 "$work/time.txt"
}

# figure NAME VALUE PEERS COMPARISON GOAL VERDICT: one result line.
figure() {
  printf '%-32s %-12s | %-58s | %-26s | goal %-22s %s\n' "$@"
}

# --- rows ------------------------------------------------------------------------------------

md5_input=
md5_library() { "$bench" md5 "$md5_input"; }
md5_md5sum() { md5sum "$md5_input"; }
md5_openssl() { openssl dgst -md5 "$md5_input"; }

row_md5() {
  bench=$(program wcrash_bench)
  local kind input ours
  for kind in text random; do
    input=$("${kind}_file")
    md5_input=$input
    ours=$("$bench" md5 "$input" | cut -c1-32)
    [ "$ours" = "$(md5sum "$input" | cut -c1-32)" ] || { echo "getFileMD5 disagrees with md5sum" >&2; exit 1; }
    race md5_library md5_md5sum md5_openssl
    local bytes=$((mib << 20))
    local lib=$(mbps $bytes "${median[md5_library]}") md5sum=$(mbps $bytes "${median[md5_md5sum]}")
    local openssl=$(mbps $bytes "${median[md5_openssl]}") r
    r=$(ratio "$lib" "$md5sum")
    figure "getFileMD5 $kind $mib MiB" "$lib MB/s" "md5sum $md5sum, openssl dgst -md5 $openssl MB/s" \
      "ratio ${r}x md5sum" ">= 0.95x md5sum" "$(at_least "$r" 0.95)"
  done
}

zip_input=
zip_library() { "$bench" zip "$work/library.zip" "$zip_input"; }
zip_zlib() { "$zlib_peer" "$zip_input" "$work/raw.deflate"; }
zip_infozip() { rm -f "$work/infozip.zip" && zip -6 -q -j "$work/infozip.zip" "$zip_input"; }

row_zip() {
  bench=$(program wcrash_bench)
  zlib_peer=$(program zlib_deflate_peer)
  local kind
  for kind in text random; do
    zip_input=$("${kind}_file")
    race zip_library zip_zlib zip_infozip
    unzip -tq "$work/library.zip" >/dev/null || { echo "zipTo wrote a broken archive" >&2; exit 1; }
    local bytes=$((mib << 20))
    local lib=$(mbps $bytes "${median[zip_library]}") zlib=$(mbps $bytes "${median[zip_zlib]}")
    local infozip=$(mbps $bytes "${median[zip_infozip]}") r
    r=$(ratio "$lib" "$zlib")
    local size=$(($(stat -c %s "$work/library.zip") >> 10)) raw=$(($(stat -c %s "$work/raw.deflate") >> 10))
    figure "zipTo $kind $mib MiB" "$lib MB/s" "raw zlib -6 $zlib, zip -6 $infozip MB/s" \
      "ratio ${r}x raw zlib" ">= 0.95x raw zlib" "$(at_least "$r" 0.95)"
    echo "  (archive $size KiB, raw deflate stream $raw KiB)"
  done
}

row_memory() {
  bench=$(program wcrash_bench)
  head -c $((1 << 20)) /dev/urandom >"$work/small.bin"
  # A gibibyte of both kinds of data: text, then random bytes.
  local text random
  text=$(text_file) random=$(random_file)
  local copies=$(((1024 + 2 * mib - 1) / (2 * mib)))
  for ((i = 0; i < copies; i++)); do cat "$text" "$random"; done | head -c $((1 << 30)) >"$work/large.bin"
  rm -f "$work/text.log" "$work/random.bin"

  local small large more
  small=$(peak_kib "$bench" md5 "$work/small.bin")
  large=$(peak_kib "$bench" md5 "$work/large.bin")
  more=$((large - small))
  figure "getFileMD5 peak RSS 1 GiB" "$large KiB" "on a 1 MiB file: $small KiB" "$(printf '%+d KiB' "$more")" "< +16384 KiB" \
    "$( ((more < 16384)) && echo met || echo MISSED)"
  small=$(peak_kib "$bench" zip "$work/small.zip" "$work/small.bin")
  large=$(peak_kib "$bench" zip "$work/large.zip" "$work/large.bin")
  more=$((large - small))
  figure "zipTo peak RSS 1 GiB" "$large KiB" "on a 1 MiB file: $small KiB" "$(printf '%+d KiB' "$more")" "< +16384 KiB" \
    "$( ((more < 16384)) && echo met || echo MISSED)"
  rm -f "$work/large.bin" "$work/large.zip"
}

# The http bench takes its own medians, its contenders taking turns inside one process (the
# loopback server has to outlive all of them to be the same server).
http_bench() {
  local http_program
  http_program=$(program wcrash_http_bench)
  TMPDIR=$work WCRASH_BENCH_TMP=$work "$http_program" "$1" "$http_mib" "$runs" >"$work/http.out" 2>"$work/http.err" || {
    echo "wcrash_http_bench $1 failed:" >&2; grep '^bench:' "$work/http.out" >&2; tail -n 5 "$work/http.err" >&2; exit 1
  }
}

row_encode() {
  http_bench encode
  local bytes=$((http_mib << 20))
  local lib=$(mbps $bytes "$(bench_value encode)") fresh=$(mbps $bytes "$(bench_value memcpy-fresh)")
  local warm=$(mbps $bytes "$(bench_value memcpy-warm)") r
  r=$(ratio "$lib" "$fresh")
  figure "encodeMultipartFormData $http_mib MiB" "$lib MB/s" "malloc+memcpy fresh $fresh, warm $warm MB/s" \
    "ratio ${r}x fresh memcpy" ">= 0.9x fresh" "$(at_least "$r" 0.9)"
}

row_upload() {
  command -v curl >/dev/null || { echo "the upload row needs the curl program (apt-get install curl)" >&2; exit 1; }
  http_bench upload
  grep -qx 'bench: whole yes' "$work/http.out" || { echo "the server did not get every upload whole" >&2; exit 1; }
  local bytes archive
  bytes=$(bench_value body)
  archive=$(bench_value archive)
  local lib=$(mbps "$bytes" "$(bench_value postFileData)") body=$(mbps "$bytes" "$(bench_value curl-data-binary)")
  local form=$(mbps "$bytes" "$(bench_value curl-F)") sent=$(mbps "$bytes" "$(bench_value wcrash_send)") r rs
  r=$(ratio "$lib" "$form")
  rs=$(ratio "$sent" "$form")
  figure "postFileData $http_mib MiB loopback" "$lib MB/s" "curl -F file=@ $form, curl --data-binary @body $body MB/s" \
    "ratio ${r}x curl -F" ">= 1.0x curl -F" "$(at_least "$r" 1.0)"
  figure "wcrash_send $http_mib MiB (file)" "$sent MB/s" "curl -F file=@ $form MB/s" \
    "ratio ${rs}x curl -F" ">= 1.0x curl -F" "$(at_least "$rs" 1.0)"
  local peak_memory peak_file limit=$(( (archive >> 10) + 4096 ))
  peak_memory=$(bench_value peak-memory)
  peak_file=$(bench_value peak-file)
  figure "postFileData peak memory" "$(awk -v k="$peak_memory" 'BEGIN { printf "%.1f MiB", k / 1024 }')" "archive $((archive >> 20)) MiB, read whole by the host" \
    "rise of VmHWM ${peak_memory} KiB" "< archive + 4 MiB" "$(below "$peak_memory" "$limit")"
  figure "wcrash_send peak memory" "$(awk -v k="$peak_file" 'BEGIN { printf "%.1f MiB", k / 1024 }')" "archive $((archive >> 20)) MiB, streamed" \
    "rise of VmHWM ${peak_file} KiB" "< 4 MiB" "$(below "$peak_file" 4096)"
  echo "  (body $((bytes >> 10)) KiB; client, server thread and curl share the pinned core; peak: one upload in a"
  echo "   child process after a warm-up upload, VmHWM reset before it; postFileData's includes the host's read)"
}

# The capture beside the floor program (bench/capture_floor.cpp: the same files written with
# stdio and the text deflated with zlib, nothing more), the two taking turns $runs times; each
# run prints the median of 301 captures of 1 KiB and 41 of 1 MiB, and the figure is the median
# of those. zipTo's trace lines go to a file: to the null device under Wine each line costs
# a write of its own that takes longer than the whole capture.
script_medians=()
floor_medians=()
script_capture() {
  WCRASH_BENCH_TMP=$work WCRASH_BENCH_STDOUT=$work/trace.txt run "$script_program" 2>"$work/script.out" >/dev/null || {
    echo "wcrash_script_error_bench failed:" >&2; cat "$work/script.out" >&2; exit 1
  }
  grep -q 'A CAPTURE FAILED' "$work/script.out" && { echo "dumpScriptError failed in its bench:" >&2; cat "$work/script.out" >&2; exit 1; }
  cat "$work/script.out" >>"$work/script.all"
}
script_floor() {
  WCRASH_BENCH_TMP=$work run "$floor_program" 2>"$work/floor.out" >/dev/null || {
    echo "capture_floor failed:" >&2; cat "$work/floor.out" >&2; exit 1
  }
  grep -q 'A STEP FAILED' "$work/floor.out" && { echo "the floor program failed:" >&2; cat "$work/floor.out" >&2; exit 1; }
  cat "$work/floor.out" >>"$work/floor.all"
}

# median_of FILE PATTERN: the median of the numbers that PATTERN (a sed expression printing
# one number per matching line) finds in FILE.
median_of() {
  sed -n "$2" "$1" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

row_script() {
  script_program=$(program wcrash_script_error_bench)
  floor_program=$(program capture_floor)
  rm -f "$work/script.all" "$work/floor.all"
  # Both programs on the same cores (the floor uses one): a capture of 64 KiB or more writes
  # its raw-text and parameter files on a second thread while it deflates the text.
  local on="pinned to CPU $cpu"
  if taskset -cp "$script_cpus" $$ >/dev/null 2>&1; then on="on CPU(s) $script_cpus"; fi
  local round
  for ((round = 0; round < runs; round++)); do
    script_capture
    script_floor
  done
  taskset -cp "$cpu" $$ >/dev/null 2>&1 || true
  echo "  (capture and floor $on)"
  local size ms floor r field
  for size in "1 KiB" "1 MiB"; do
    ms=$(median_of "$work/script.all" "s/^dumpScriptError $size: median \([0-9.]*\) ms.*/\1/p")
    floor=$(median_of "$work/floor.all" "s/^floor $size: median \([0-9.]*\) ms.*/\1/p")
    [ -n "$ms" ] && [ -n "$floor" ] || { echo "no dumpScriptError $size figure:" >&2; cat "$work/script.all" "$work/floor.all" >&2; exit 1; }
    r=$(ratio "$ms" "$floor")
    if [ "$size" = "1 KiB" ]; then
      figure "dumpScriptError $size" "$ms ms" "floor $floor ms" "ratio ${r}x floor" "<= 1.5x floor" "$(at_most "$r" 1.5)"
    elif [ "$windows" = 1 ]; then
      figure "dumpScriptError $size" "$ms ms" "floor $floor ms" "ratio ${r}x floor" "none under Wine" "-"
    else
      figure "dumpScriptError $size" "$ms ms" "floor $floor ms" "ratio ${r}x floor" "<= 4 ms" "$(at_most "$ms" 4)"
    fi
    # Each step's median over the runs, as the bench names them.
    local where=""
    for field in "device file" "raw file" "parameter file" "pack + read back" "rest (index, directory, names)"; do
      local pattern="/^dumpScriptError $size:/{n;s/.*$field \(-\{0,1\}[0-9.]*\) ms.*/\1/p}"
      pattern=${pattern//(/\(}
      pattern=${pattern//)/\)}
      pattern=${pattern//+/\+}
      where+="${where:+, }$field $(median_of "$work/script.all" "$pattern") ms"
    done
    echo "  where: $where"
  done
  # libdeflate beside zlib on the same texts, when the build has the program (Linux with
  # libdeflate-dev): what a faster engine would gain, were its different bytes allowed.
  if [ "$windows" = 0 ] && [ -x "$build/bench/deflate_engines" ]; then
    "$build/bench/deflate_engines" "$((runs * 8 + 1))" 2>&1 | sed 's/^/  /'
  fi
}

row_probe() {
  local probe_program
  probe_program=$(program wcrash_probe_bench)
  run "$probe_program" "$((runs * 3))" >"$work/probe.out" 2>&1 || {
    echo "wcrash_probe_bench failed:" >&2; cat "$work/probe.out" >&2; exit 1
  }
  local ms sleep
  ms=$(sed -n 's/^probe: .* median \([0-9.]*\) ms .*/\1/p' "$work/probe.out")
  sleep=$(sed -n 's/^  sleep(10) *\([0-9.]*\) ms/\1/p' "$work/probe.out")
  [ -n "$ms" ] && [ -n "$sleep" ] || { echo "no probe figure:" >&2; cat "$work/probe.out" >&2; exit 1; }
  figure "device probe" "$ms ms" "sleep(10) alone $sleep ms" "+$(awk -v a="$ms" -v b="$sleep" 'BEGIN { printf "%.2f", a - b }') ms" \
    "<= 12 ms" "$(at_most "$ms" 12)"
  echo "  where: $(sed -n 's/^  \([a-z].*[a-z]\) *\([0-9.]* ms\)$/\1 \2/p' "$work/probe.out" | grep -v '^sleep' | paste -sd, | sed 's/,/, /g')"
}

# A session's start and end (wcrash_session_start, wcrash_session_end) against two small files
# written whole by hand (a temporary name and a rename), the floor of a write at start and one
# at end: a later session of the process, and the process's first start in a folder where 1,000
# finished records wait and a killed run's record is left (which that start finishes).
row_sessionstart() {
  local session_program sample which ours peer empty=1
  session_program=$(program wcrash_session_bench)
  mkdir -p "$work/sessions-folder"
  run "$session_program" later "$((runs * 2 + 1))" "$work/sessions-folder" >"$work/sessions.out" 2>&1 || {
    echo "wcrash_session_bench failed:" >&2; cat "$work/sessions.out" >&2; exit 1
  }
  # Under Wine the lines end in CR LF.
  sed -i 's/\r$//' "$work/sessions.out"
  # A first start is one per process: a process per sample.
  median_of() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
  local waiting
  for waiting in 0 1000; do
    : >"$work/sessions-first.out"
    for sample in $(seq "$((runs * 2 + 1))"); do
      run "$session_program" first "$work/sessions-first$sample" "$waiting" >>"$work/sessions-first.out" 2>&1 || {
        echo "wcrash_session_bench first failed:" >&2; cat "$work/sessions-first.out" >&2; exit 1
      }
    done
    sed -i 's/\r$//' "$work/sessions-first.out"
    ours=$(sed -n "s/^session first $waiting: ours \([0-9.]*\) us.*/\1/p" "$work/sessions-first.out" | median_of)
    peer=$(sed -n "s/^session first $waiting: .* two writes \([0-9.]*\) us/\1/p" "$work/sessions-first.out" | median_of)
    echo "session first$waiting: ours $ours us, two writes $peer us" >>"$work/sessions.out"
  done
  for which in later first0 first1000; do
    ours=$(sed -n "s/^session $which: ours \([0-9.]*\) us.*/\1/p" "$work/sessions.out")
    peer=$(sed -n "s/^session $which: .* two writes \([0-9.]*\) us/\1/p" "$work/sessions.out")
    [ -n "$ours" ] && [ -n "$peer" ] || { echo "no session figure:" >&2; cat "$work/sessions.out" >&2; exit 1; }
    case $which in
      later)
        figure "session start+end, later" "$ours us" "two small files written whole $peer us" \
          "ratio $(ratio "$ours" "$peer")x" "<= 3x two writes" "$(at_most "$(ratio "$ours" "$peer")" 3)" ;;
      first0)
        # The library's one-time costs (its random source, the host's record, lazy binding).
        empty=$ours
        figure "session first start+end" "$ours us" "two small files written whole $peer us" \
          "ratio $(ratio "$ours" "$peer")x" "<= 2000 us" "$(at_most "$ours" 2000)" ;;
      *)
        figure "  with 1000 records waiting" "$ours us" "the first start in an empty folder $empty us" \
          "ratio $(ratio "$ours" "$empty")x" "<= 2x empty folder" "$(at_most "$(ratio "$ours" "$empty")" 2)" ;;
    esac
  done
  rm -rf "$work/sessions-folder"
}

# The DLL's start-up in a game (Windows): its load and the guard's install, in time and memory,
# against loading its system imports alone, each in a process of its own, taking turns.
row_startup() {
  [ "$windows" = 1 ] || { echo "  (startup: a Windows build's row)"; return; }
  local startup_program round wine_run
  startup_program=$(realpath "$(program wcrash_sdk_startup_bench)")
  wine_run=$(realpath scripts/wine-run.sh)
  rm -f "$work/startup.all"
  # In the scratch folder, where the guard's install makes its report folder.
  for ((round = 0; round < runs; round++)); do
    (cd "$work" && "$wine_run" "$startup_program" peer && "$wine_run" "$startup_program" library) >>"$work/startup.all" 2>&1 ||
      { echo "wcrash_sdk_startup_bench failed:" >&2; cat "$work/startup.all" >&2; exit 1; }
  done
  local load peer install ws peer_ws ws_all committed
  load=$(median_of "$work/startup.all" 's/^library load \([0-9.]*\) ms.*/\1/p')
  peer=$(median_of "$work/startup.all" 's/^peer load \([0-9.]*\) ms.*/\1/p')
  install=$(median_of "$work/startup.all" 's/.*guard install \([0-9.]*\) ms.*/\1/p')
  ws=$(median_of "$work/startup.all" 's/^library load .*(working set +\([0-9]*\) KiB.*/\1/p')
  peer_ws=$(median_of "$work/startup.all" 's/^peer load .*working set +\([0-9]*\) KiB.*/\1/p')
  ws_all=$(median_of "$work/startup.all" 's/.*result [0-9-]*; working set +\([0-9]*\) KiB.*/\1/p')
  committed=$(median_of "$work/startup.all" 's/.*KiB, committed +\([0-9]*\) KiB in all.*/\1/p')
  [ -n "$load" ] && [ -n "$peer" ] && [ -n "$install" ] || { echo "no startup figure:" >&2; cat "$work/startup.all" >&2; exit 1; }
  figure "DLL load" "$load ms" "its system imports alone $peer ms" "ratio $(ratio "$load" "$peer")x" "none under Wine" "-"
  figure "DLL load, working set" "+$ws KiB" "its system imports alone +$peer_ws KiB" "+$((ws - peer_ws)) KiB" "none" "-"
  echo "  (then wcrash_guard_install: $install ms, working set +$ws_all KiB and committed +$committed KiB in all, the watcher's process not counted)"
}

row_crash() {
  "$(program wcrash_crash_guard_bench)" "$((runs * 4 + 1))" "$work/crash" >"$work/crash.out" 2>&1 || {
    echo "wcrash_crash_guard_bench failed:" >&2; cat "$work/crash.out" >&2; exit 1
  }
  local guarded bare install
  guarded=$(sed -n 's/^crash path: guarded median \([0-9.]*\) ms.*/\1/p' "$work/crash.out")
  bare=$(sed -n 's/^crash path: .* unguarded \([0-9.]*\) ms.*/\1/p' "$work/crash.out")
  install=$(sed -n 's/^install: median \([0-9.]*\) ms/\1/p' "$work/crash.out")
  [ -n "$guarded" ] && [ -n "$bare" ] && [ -n "$install" ] || { echo "no crash figure:" >&2; cat "$work/crash.out" >&2; exit 1; }
  figure "crash guard, fault to process end" "$guarded ms" "no guard $bare ms" \
    "+$(awk -v a="$guarded" -v b="$bare" 'BEGIN { printf "%.2f", a - b }') ms" "< 50 ms" "$(below "$guarded" 50)"
  echo "  (SIGSEGV in a small host; the report: $(sed -n 's/.*report \([0-9]*\) KiB.*/\1/p' "$work/crash.out") KiB; install takes $install ms)"
}

# The crash guard's per-frame calls, ns per call as each thread sees it, one thread and four at
# once; the peer is a ring of the same size behind a mutex.
row_guardcalls() {
  # Four cores, so that the four threads run at once (the pinned one and the three before it).
  local on="on CPU $cpu" cores="$((cpu > 2 ? cpu - 3 : 0))-$cpu"
  if taskset -cp "$cores" $$ >/dev/null 2>&1; then on="on CPUs $cores"; fi
  run "$(program wcrash_guard_calls_bench)" "$((runs * 2 + 1))" >"$work/guardcalls.out" 2>&1 || {
    echo "wcrash_guard_calls_bench failed:" >&2; cat "$work/guardcalls.out" >&2; exit 1
  }
  local threads ours peer line call peer_name function goal
  # Each call's lines: its name in the output, the peer's, the function, the goal in ns.
  for line in "breadcrumb|mutex ring|wcrash_add_breadcrumb|1000" "heartbeat|clock stamp|wcrash_heartbeat|100"; do
    IFS='|' read -r call peer_name function goal <<<"$line"
    for threads in 1 4; do
      ours=$(sed -n "s/^$call $threads: ours \([0-9.]*\) ns.*/\1/p" "$work/guardcalls.out")
      peer=$(sed -n "s/^$call $threads: .* $peer_name \([0-9.]*\) ns/\1/p" "$work/guardcalls.out")
      [ -n "$ours" ] && [ -n "$peer" ] || { echo "no $call figure:" >&2; cat "$work/guardcalls.out" >&2; exit 1; }
      figure "$function, $threads thread(s)" "$ours ns" "$peer_name $peer ns" \
        "ratio $(ratio "$ours" "$peer")x $peer_name" "< $goal ns" "$(below "$ours" "$goal")"
    done
  done
  taskset -cp "$cpu" $$ >/dev/null 2>&1 || true
  echo "  ($on; each thread's own calls, 200000 a round)"
}

# The collector's group list over 1,000,000 reports in 10,000 groups (the bench fills the
# store's own tables in one transaction); each query the median of runs*6+1 calls over
# loopback HTTP. The peer: one scan of the reports, what a request would cost without the
# group tables. When PostgreSQL 15 is there, the same on a private server (filled by bulk SQL
# in the store's schema), each query also against the SQLite figure of this run.
row_triage() {
  local scan name ms detail url= store against
  local -A sqlite_ms=()
  for store in SQLite PostgreSQL; do
    if [ "$store" = PostgreSQL ]; then
      [ -x /usr/lib/postgresql/15/bin/initdb ] || { echo "  (no PostgreSQL figures: needs postgresql-15)"; break; }
      chmod 0711 "$work"
      url=$(bash scripts/postgres-test-server.sh start "$work/postgres-triage") || { echo "PostgreSQL did not start" >&2; exit 1; }
    fi
    WCRASH_BENCH_TMP=$work "$(program wcrash_collector_triage_bench)" "$((runs * 6 + 1))" 1000000 10000 $url \
      >"$work/triage.out" 2>&1 || {
      [ -z "$url" ] || bash scripts/postgres-test-server.sh stop "$work/postgres-triage"
      echo "wcrash_collector_triage_bench failed:" >&2; cat "$work/triage.out" >&2; exit 1
    }
    [ -z "$url" ] || bash scripts/postgres-test-server.sh stop "$work/postgres-triage"
    scan=$(sed -n 's/^triage: peer one scan of the reports median \([0-9.]*\) ms/\1/p' "$work/triage.out")
    [ -n "$scan" ] || { echo "no triage figure:" >&2; cat "$work/triage.out" >&2; exit 1; }
    while IFS='|' read -r name ms detail; do
      if [ "$store" = SQLite ]; then
        sqlite_ms[$name]=$ms
        figure "/api/groups $name" "$ms ms" "one scan of the reports $scan ms" "$detail" "< 20 ms" "$(below "$ms" 20)"
      else
        against="$detail; $(ratio "$ms" "${sqlite_ms[$name]}")x SQLite"
        figure "PostgreSQL /api/groups $name" "$ms ms" "SQLite ${sqlite_ms[$name]} ms, one scan $scan ms" "$against" \
          "< 20 ms" "$(below "$ms" 20)"
      fi
    done < <(sed -n 's/^triage: \(.*\) median \([0-9.]*\) ms (\(.*\))$/\1|\2|\3/p' "$work/triage.out" | grep -v '^peer')
    echo "  ($(sed -n 's/^triage: \([0-9]* reports.*\)$/\1/p' "$work/triage.out"))"
  done
}

# The web view's pages over the triage row's store (1,000,000 reports in 10,000 groups, kept
# by the triage bench for this), each the median of runs*2+1 visits in headless Chromium from
# the click until the page is drawn; the peer is the same page's API requests alone. On
# PostgreSQL too when PostgreSQL 15 is there. Chromium and the collector get every core.
row_pages() {
  local store url= kept database name ms data detail
  command -v chromium >/dev/null || [ -x /usr/bin/chromium ] || { echo "  (no page figures: needs chromium)"; return; }
  taskset -cp "0-$((cpus - 1))" $$ >/dev/null 2>&1 || true
  for store in SQLite PostgreSQL; do
    if [ "$store" = PostgreSQL ]; then
      [ -x /usr/lib/postgresql/15/bin/initdb ] || { echo "  (no PostgreSQL figures: needs postgresql-15)"; break; }
      chmod 0711 "$work"
      url=$(bash scripts/postgres-test-server.sh start "$work/postgres-pages") || { echo "PostgreSQL did not start" >&2; exit 1; }
    fi
    WCRASH_BENCH_KEEP=1 WCRASH_BENCH_TMP=$work "$(program wcrash_collector_triage_bench)" 1 1000000 10000 $url \
      >"$work/pages-fill.out" 2>&1 || { echo "wcrash_collector_triage_bench failed:" >&2; cat "$work/pages-fill.out" >&2; exit 1; }
    kept=$(sed -n 's/^triage: store kept in //p' "$work/pages-fill.out")
    database=$(sed -n 's/^triage: database kept at //p' "$work/pages-fill.out")
    "$(program wcrash_collector_page_bench)" "$((runs * 2 + 1))" "$kept" $database >"$work/pages.out" 2>&1 || {
      [ -z "$url" ] || bash scripts/postgres-test-server.sh stop "$work/postgres-pages"
      echo "wcrash_collector_page_bench failed:" >&2; cat "$work/pages.out" >&2; exit 1
    }
    [ -z "$url" ] || bash scripts/postgres-test-server.sh stop "$work/postgres-pages"
    rm -rf "$(dirname "$kept")"
    ms=$(sed -n 's/^pages: first load median \([0-9.]*\) ms$/\1/p' "$work/pages.out")
    figure "$store page: first load" "$ms ms" "-" "page, script, style, list" "< 150 ms" "$(below "$ms" 150)"
    while IFS='|' read -r name ms data detail; do
      figure "$store page: $name" "$ms ms" "its API requests alone $data ms" "$(ratio "$ms" "$data")x; $detail" "< 150 ms" \
        "$(below "$ms" 150)"
    done < <(sed -n 's/^pages: \(.*\) median \([0-9.]*\) ms (data alone \([0-9.]*\) ms, \(.*\))$/\1|\2|\3|\4/p' "$work/pages.out")
  done
  echo "  ($(sed -n 's/^pages: \(.* runs each.*\)$/\1/p' "$work/pages.out"); from the click to the drawn frame)"
  taskset -cp "$cpu" $$ >/dev/null 2>&1 || true
}

# An upload's time when every upload raises an alert to a webhook that never answers (a
# socket nothing accepts from), against the same upload to a collector without webhooks, in
# turns in the same run (runs*20+1 uploads each); and the time a stop takes with alerts pending.
row_alerts() {
  WCRASH_BENCH_TMP=$work "$(program wcrash_collector_alerts_bench)" "$((runs * 20 + 1))" >"$work/alerts.out" 2>&1 || {
    echo "wcrash_collector_alerts_bench failed:" >&2; cat "$work/alerts.out" >&2; exit 1
  }
  local hanging plain stop
  hanging=$(sed -n 's/^alerts: upload with a hanging webhook median \([0-9.]*\) ms/\1/p' "$work/alerts.out")
  plain=$(sed -n 's/^alerts: upload without webhooks median \([0-9.]*\) ms/\1/p' "$work/alerts.out")
  stop=$(sed -n 's/^alerts: stop with alerts pending \([0-9.]*\) s/\1/p' "$work/alerts.out")
  [ -n "$hanging" ] && [ -n "$plain" ] && [ -n "$stop" ] || { echo "no alerts figure:" >&2; cat "$work/alerts.out" >&2; exit 1; }
  figure "upload, webhook hanging" "$hanging ms" "no webhooks $plain ms" "ratio $(ratio "$hanging" "$plain")x" \
    "< 1.10x" "$(below "$(ratio "$hanging" "$plain")" 1.10)"
  figure "stop with alerts pending" "$stop s" "-" "-" "< 1 s" "$(below "$stop" 1)"
  echo "  ($(sed -n 's/^alerts: \({.*\)$/\1/p' "$work/alerts.out"))"
}

# Release health: session records a second in batches of 1,000 against plain report uploads in
# the same run, then a day of 1,000,000 sessions and the bytes the store keeps for it.
row_sessions() {
  local store url= out sessions uploads r day ids per fill users
  for store in SQLite PostgreSQL; do
    if [ "$store" = PostgreSQL ]; then
      [ -x /usr/lib/postgresql/15/bin/initdb ] || { echo "  (no PostgreSQL figures: needs postgresql-15)"; break; }
      chmod 0711 "$work"
      url=$(bash scripts/postgres-test-server.sh start "$work/postgres-sessions") || { echo "PostgreSQL did not start" >&2; exit 1; }
    fi
    out=$work/sessions.out
    WCRASH_BENCH_TMP=$work "$(program wcrash_collector_sessions_bench)" "$runs" 1000000 $url >"$out" 2>&1 || {
      [ -z "$url" ] || bash scripts/postgres-test-server.sh stop "$work/postgres-sessions"
      echo "wcrash_collector_sessions_bench failed:" >&2; cat "$out" >&2; exit 1
    }
    [ -z "$url" ] || bash scripts/postgres-test-server.sh stop "$work/postgres-sessions"
    sessions=$(sed -n 's/^sessions: .* ingest median \([0-9]*\) sessions.*/\1/p' "$out")
    uploads=$(sed -n 's/^sessions: .* peer plain uploads median \([0-9]*\) reports.*/\1/p' "$out")
    read -r fill day ids per < <(sed -n 's/^sessions: .* in \([0-9.]*\) s: counts and sketches \([0-9]*\) bytes, ids \([0-9]*\) bytes (\([0-9.]*\) bytes.*/\1 \2 \3 \4/p' "$out")
    users=$(sed -n 's/^sessions: [A-Za-z]* \(users exact .*\)$/\1/p' "$out")
    [ -n "$sessions" ] && [ -n "$uploads" ] && [ -n "$day" ] || { echo "no sessions figure:" >&2; cat "$out" >&2; exit 1; }
    r=$(ratio "$sessions" "$uploads")
    figure "$store sessions ingested" "$sessions /s" "plain uploads $uploads reports/s (4 KB each)" "ratio ${r}x uploads" \
      ">= 100x uploads" "$(at_least "$r" 100)"
    figure "$store health of 1M sessions" "$day bytes" "ids kept 30 days: $ids bytes, $per a session" \
      "filled in $fill s" "< 65536 bytes" "$(below "$day" 65536)"
    echo "  ($store $users)"
    sed -n 's/^sessions: PostgreSQL \(counts and sketches before a vacuum .*\)$/  (\1, old row versions included)/p' "$out"
  done
}

# sixty_four FILE: 64 addresses spread over the functions of FILE (4 bytes into each).
sixty_four() {
  local starts
  starts=$(nm --defined-only "$1" | awk '$2 == "t" || $2 == "T" { print $1 }' | sort -u)
  awk -v n="$(wc -l <<<"$starts")" 'int(NR * 64 / n) != int((NR - 1) * 64 / n)' <<<"$starts" |
    while read -r a; do printf '0x%x\n' $((16#$a + 4)); done
}

symbolize_file=
symbolize_addresses=()
symbolize_direct() {
  printf '%s\n' "${symbolize_addresses[@]}" |
    llvm-symbolizer-14 --output-style=JSON --inlines --demangle --functions=linkage --obj="$symbolize_file" >/dev/null
}

# A 64-frame stack through the collector's Symbolizer (one llvm-symbolizer-14 process for the
# module's frames) beside llvm-symbolizer-14 run on the same input by the shell: in the
# library (what a host's crash resolves against) and in the collector program, a large module;
# then the warm symbolizer, whose process for the file stays, in crashes per second.
row_symbolize() {
  command -v llvm-symbolizer-14 >/dev/null || { echo "the symbolize row needs llvm-symbolizer-14 (apt-get install llvm-14)" >&2; exit 1; }
  local bench_program file ms direct r label goal warm
  bench_program=$(program wcrash_symbolize_bench)
  # The large module: the wcrash tool (collector inside) with its debug sections decompressed,
  # as most builds ship them (some 180 MiB).
  objcopy --decompress-debug-sections "$build/tools/wcrash" "$work/wcrash-large"
  for file in "$build/src/WCrashHandler/libWCrashHandler.so" "$work/wcrash-large"; do
    file=$(readlink -f "$file")
    [ -f "$file" ] || { echo "missing $file: build first" >&2; exit 1; }
    mapfile -t symbolize_addresses < <(sixty_four "$file")
    symbolize_file=$file
    "$bench_program" "$((runs * 2 + 1))" llvm-symbolizer-14 "$file" "${symbolize_addresses[@]}" >"$work/symbolize.out" 2>&1 || {
      echo "wcrash_symbolize_bench failed:" >&2; cat "$work/symbolize.out" >&2; exit 1
    }
    ms=$(sed -n 's/^symbolize: .* median \([0-9.]*\) ms.*/\1/p' "$work/symbolize.out")
    [ -n "$ms" ] || { echo "no symbolize figure:" >&2; cat "$work/symbolize.out" >&2; exit 1; }
    race symbolize_direct
    direct=$(awk -v s="${median[symbolize_direct]}" 'BEGIN { printf "%.2f", s * 1000 }')
    r=$(ratio "$ms" "$direct")
    label="$(basename "$file") $(($(stat -c %s "$file") >> 20)) MiB"
    if [[ $file == *libWCrashHandler* ]]; then goal="< 200 ms"; else goal="none (large module)"; fi
    figure "symbolize 64 frames, $label" "$ms ms" "llvm-symbolizer-14 alone $direct ms" "ratio ${r}x alone" "$goal" \
      "$([ "$goal" = "< 200 ms" ] && below "$ms" 200 || echo -)"
    echo "  ($(sed -n 's/^symbolize: \([0-9]* frames, [0-9]* resolved\).*/\1/p' "$work/symbolize.out"))"
    # The warm symbolizer: crashes per second after the first, against a fresh process per crash.
    warm=$(sed -n 's/^symbolize warm: median \([0-9.]*\) ms.*/\1/p' "$work/symbolize.out")
    [ -n "$warm" ] || { echo "no warm symbolize figure:" >&2; cat "$work/symbolize.out" >&2; exit 1; }
    r=$(ratio "$ms" "$warm")
    figure "warm symbolizer, $label" "$(awk -v m="$warm" 'BEGIN { printf "%.0f", 1000 / m }') crashes/s" \
      "fresh per crash $(awk -v m="$ms" 'BEGIN { printf "%.1f", 1000 / m }') crashes/s" "ratio ${r}x fresh" ">= 20x" \
      "$(at_least "$r" 20)"
  done
}

# debugfile_upload SIZE DIR: posts a debug file of SIZE bytes with `wcrash symbols upload` to a
# fresh collector in DIR; prints the collector's peak resident memory (VmHWM, KiB) after the
# upload and the upload's seconds.
debugfile_upload() {
  local size=$1 dir=$2 tool pid port="" start seconds hwm i
  tool=$(readlink -f "$build/tools/wcrash")
  rm -rf "$dir" && mkdir -p "$dir"
  # An ELF with its build id, grown by a hole: the source takes no disk.
  cp "$build/bench/wcrash_bench" "$dir/game.debug" && truncate -s "$size" "$dir/game.debug"
  "$tool" collect --host 127.0.0.1 --port 0 --dir "$dir/collector" --quiet >"$dir/collector.log" 2>&1 &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    port=$(sed -n 's|^collecting reports on http://127.0.0.1:\([0-9]*\)/upload.*|\1|p' "$dir/collector.log")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the collector did not start:" >&2; cat "$dir/collector.log" >&2; kill "$pid"; exit 1; }
  start=$EPOCHREALTIME
  "$tool" symbols upload --url "http://127.0.0.1:$port/api/symbols" "$dir/game.debug" >"$dir/upload.out" 2>&1 || {
    echo "the debug file was not stored:" >&2; cat "$dir/upload.out" >&2; kill "$pid"; exit 1
  }
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
  hwm=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$pid/status")
  kill "$pid" && wait "$pid" 2>/dev/null || true
  rm -rf "$dir"
  echo "$hwm $seconds"
}

# A debug file of 3 GiB posted to the collector beside one of 1 MiB, each to a fresh collector
# (not pinned: client and server both run): uploads are streamed to disk as they arrive, so
# the collector's peak memory stays flat. The collector's copy goes to the build tree, not to
# the sandbox's /tmp, whose tmpfs would hold it in memory; it is removed at once.
row_debugfile() {
  local small small_s big big_s r
  [ -x "$build/tools/wcrash" ] && [ -x "$build/bench/wcrash_bench" ] || { echo "missing $build/tools/wcrash: build first" >&2; exit 1; }
  read -r small small_s < <(taskset -cp 0-$((cpus - 1)) $BASHPID >/dev/null 2>&1; debugfile_upload $((1 << 20)) "$build/bench-debugfile")
  read -r big big_s < <(taskset -cp 0-$((cpus - 1)) $BASHPID >/dev/null 2>&1; debugfile_upload $((3 << 30)) "$build/bench-debugfile")
  r=$(ratio "$big" "$small")
  figure "debug file 3 GiB, peak memory" "$((big / 1024)) MiB" "1 MiB upload $((small / 1024)) MiB" "ratio ${r}x 1 MiB" \
    "flat (< 1.25x)" "$(below "$r" 1.25)"
  echo "  (3 GiB stored in $big_s s, $(awk -v s="$big_s" 'BEGIN { printf "%.0f", 3 * 1024 / s }') MiB/s; 1 MiB in $small_s s)"
}

# What PostgreSQL runs for one collector's uploads (32 senders, 2000 uploads of 20 KiB, one
# group and 200): statements per upload and their execution time, from pg_stat_statements on a
# durable private server, the most frequent listed. WCRASH_BENCH_PEER_COLLECT names another
# wcrash-collect (an earlier build) to list beside it.
row_statements() {
  local scale_program collect=$build/tools/collector/wcrash-collect url program groups label
  scale_program=$(program wcrash_collector_scale_bench)
  [ -x /usr/lib/postgresql/15/bin/initdb ] || { echo "the statements row needs postgresql-15" >&2; exit 1; }
  chmod 0711 "$work"
  # As the scale row: the collector, the senders and PostgreSQL need several cores.
  taskset -cp "0-$((cpus - 1))" $$ >/dev/null 2>&1 || true
  url=$(WCRASH_PG_STATEMENTS=1 WCRASH_PG_DURABLE=1 bash scripts/postgres-test-server.sh start "$work/postgres-statements") ||
    { echo "PostgreSQL did not start" >&2; exit 1; }
  for program in "$collect" ${WCRASH_BENCH_PEER_COLLECT:-}; do
    label=this; [ "$program" = "$collect" ] || label="peer $program"
    for groups in 1 200; do
      WCRASH_BENCH_STATEMENTS=1 TMPDIR=$work "$scale_program" "$program" 1 2000 32 "$groups" "$url" \
        >"$work/statements.out" 2>&1 || {
        bash scripts/postgres-test-server.sh stop "$work/postgres-statements"
        echo "the statements run failed:" >&2; cat "$work/statements.out" >&2; exit 1
      }
      figure "PostgreSQL statements ($label), $groups group(s)" \
        "$(sed -n 's/^statements: [0-9]* groups, [0-9]* uploads at [0-9]*\/s: \([0-9.]*\) statements (\([0-9.]*\) sent.*/\1 per upload, \2 round trips/p' "$work/statements.out")" \
        "$(sed -n 's/^statements: .* and \([0-9.]*\) ms of execution per upload/\1 ms of execution per upload/p' "$work/statements.out")" \
        "-" "none (figures)" "-"
      sed -n 's/^statements:   /    /p' "$work/statements.out"
    done
  done
  bash scripts/postgres-test-server.sh stop "$work/postgres-statements"
  echo "  (every statement PostgreSQL ran, its own foreign-key checks included; round trips: the statements"
  echo "   the collector sent, uploading and counting, per upload; one collector, no nginx, 32 senders)"
  taskset -cp "$cpu" $$ >/dev/null 2>&1 || true
}

# Collectors behind nginx: uploads a second of 32 senders to one, two and four collectors
# (bench/collector_scale_bench.cpp), each with its own SQLite folder, and, when PostgreSQL 15
# and a collector that takes --database are there, all on one PostgreSQL database with the
# archives in it (a private server that scripts/postgres-test-server.sh starts and stops).
# Two loads: every upload in one group (a crash loop after a bad patch) and uploads spread
# over 200 groups. Not pinned: the collectors, nginx and PostgreSQL need several cores.
# scale_figures OUT STORE [SQLITE_ONE]: with SQLITE_ONE (one SQLite collector via nginx, same
# load, same run) each figure also gives its ratio against that.
scale_figures() {
  local out=$1 store=$2 sqlite_one=${3:-} direct one n rate against lag
  direct=$(sed -n 's/^scale: direct 1 \([0-9]*\) uploads.*/\1/p' "$out")
  one=$(sed -n 's/^scale: nginx 1 \([0-9]*\) uploads.*/\1/p' "$out")
  [ -n "$direct" ] && [ -n "$one" ] || { echo "no scale figure:" >&2; cat "$out" >&2; exit 1; }
  figure "$store: 1, no nginx" "$direct up/s" "-" "-" "none (figures)" "-"
  for n in 1 2 4; do
    rate=$(sed -n "s/^scale: nginx $n \([0-9]*\) uploads.*/\1/p" "$out")
    against="ratio $(ratio "$rate" "$one")x 1 via nginx"
    # A store that counts after answering: how long after the last answer all were counted.
    lag=$(sed -n "s/^scale: nginx $n .*all counted \([0-9]*\) ms.*/\1/p" "$out")
    [ -z "$lag" ] || against="$against, counted ${lag} ms after"
    [ -z "$sqlite_one" ] || against="$against, $(ratio "$rate" "$sqlite_one")x SQLite"
    figure "$store: $n via nginx" "$rate up/s" "1 via nginx $one, 1 without $direct up/s${sqlite_one:+, SQLite 1 $sqlite_one}" \
      "$against" "none (figures)" "-"
  done
  # The ceiling: a minimal client appending into the same schema (PostgreSQL only).
  while read -r n rate; do
    figure "$store: ceiling, $n client(s)" "$rate up/s" "1 collector without nginx $direct up/s" \
      "ratio $(ratio "$direct" "$rate")x ceiling" "none (figures)" "-"
  done < <(sed -n 's/^scale: ceiling \([0-9]*\) \([0-9]*\) uploads.*/\1 \2/p' "$out")
}

# durable_postgres DIR: starts a private PostgreSQL server (scripts/postgres-test-server.sh)
# that is durable, as a production one: each commit reaches the disk, the build tree's (the
# sandbox's /tmp is memory) when the server's user can reach it, else the sandbox's. Sets
# pg_url and pg_where (where its data is, for the row's notes).
durable_postgres() {
  pg_where="on disk"
  pg_url=$(WCRASH_PG_DURABLE=1 WCRASH_PG_PARENT=$(cd "$build" && pwd -P) \
    bash scripts/postgres-test-server.sh start "$1" 2>/dev/null) || {
    pg_where="in memory (the build tree is out of the server's user's reach)"
    pg_url=$(WCRASH_PG_DURABLE=1 bash scripts/postgres-test-server.sh start "$1") ||
      { echo "PostgreSQL did not start" >&2; exit 1; }
  }
}

row_scale() {
  local scale_program collect=$build/tools/collector/wcrash-collect uploads=${WCRASH_BENCH_SCALE_UPLOADS:-2000}
  scale_program=$(program wcrash_collector_scale_bench)
  [ -x "$collect" ] || { echo "missing $collect: build first" >&2; exit 1; }
  command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "the scale row needs nginx (apt-get install nginx)" >&2; exit 1; }
  # nginx and PostgreSQL run as nobody when this runs as root: they must reach their folders.
  chmod 0711 "$work"
  taskset -cp "0-$((cpus - 1))" $$ >/dev/null 2>&1 || true
  local rounds=$(((runs + 1) / 2)) groups url= sqlite_one pg_where= pg_url=
  if [ -x /usr/lib/postgresql/15/bin/initdb ] && [ -f scripts/postgres-test-server.sh ] &&
    "$collect" collect --help 2>/dev/null | grep -- --database >/dev/null; then
    durable_postgres "$work/postgres"
    url=$pg_url
  fi
  for groups in 1 200; do
    TMPDIR=$work "$scale_program" "$collect" "$rounds" "$uploads" 32 "$groups" >"$work/scale.out" 2>&1 || {
      [ -z "$url" ] || bash scripts/postgres-test-server.sh stop "$work/postgres"
      echo "wcrash_collector_scale_bench failed:" >&2; cat "$work/scale.out" >&2; exit 1
    }
    scale_figures "$work/scale.out" "SQLite $groups group(s)"
    sqlite_one=$(sed -n 's/^scale: nginx 1 \([0-9]*\) uploads.*/\1/p' "$work/scale.out")
    [ -n "$url" ] || continue
    TMPDIR=$work "$scale_program" "$collect" "$rounds" "$uploads" 32 "$groups" "$url" >"$work/scale.out" 2>&1 || {
      bash scripts/postgres-test-server.sh stop "$work/postgres"
      echo "wcrash_collector_scale_bench on PostgreSQL failed:" >&2; cat "$work/scale.out" >&2; exit 1
    }
    scale_figures "$work/scale.out" "PostgreSQL $groups group(s)" "$sqlite_one"
  done
  if [ -n "$url" ]; then
    bash scripts/postgres-test-server.sh stop "$work/postgres"
  else
    echo "  (no PostgreSQL figures: needs postgresql-15 and a collector with --database)"
  fi
  echo "  ($uploads uploads of a 20 KiB report per figure, 32 senders, median of $rounds rounds, nginx with 4 workers;"
  echo "   the collectors' default group cap (WCRASH_BENCH_GROUP_CAP sets another);"
  echo "   SQLite: a folder per collector; PostgreSQL: one durable database ${pg_where:-(none)}, archives in it;"
  echo "   ceiling: a minimal libpq client appending each report and its archive in one prepared statement)"
  taskset -cp "$cpu" $$ >/dev/null 2>&1 || true
}

# `wcrash collect migrate` of a generated embedded store (bench/collector_migrate_bench.cpp):
# WCRASH_BENCH_MIGRATE_REPORTS reports in 200 groups, each with a 2 KiB archive of its own
# (all kept), into a durable PostgreSQL database with the archives in it: one timed run, as a
# migration is done once. Not pinned: the command and PostgreSQL each need a core.
row_migrate() {
  local collect=$build/tools/collector/wcrash-collect reports=${WCRASH_BENCH_MIGRATE_REPORTS:-120000} url line pg_where pg_url
  local migrate_program
  migrate_program=$(program wcrash_collector_migrate_bench)
  [ -x "$collect" ] || { echo "missing $collect: build first" >&2; exit 1; }
  [ -x /usr/lib/postgresql/15/bin/initdb ] || { echo "  (no migrate figure: needs postgresql-15)"; return; }
  chmod 0711 "$work"
  taskset -cp "0-$((cpus - 1))" $$ >/dev/null 2>&1 || true
  durable_postgres "$work/postgres-migrate"
  url=$pg_url
  WCRASH_BENCH_TMP=$work "$migrate_program" "$collect" "$reports" 200 2048 "$url" >"$work/migrate.out" 2>&1 || {
    bash scripts/postgres-test-server.sh stop "$work/postgres-migrate"
    echo "wcrash_collector_migrate_bench failed:" >&2; cat "$work/migrate.out" >&2; exit 1
  }
  bash scripts/postgres-test-server.sh stop "$work/postgres-migrate"
  line=$(sed -n 's/^migrate: \([0-9]*\) reports in \([0-9.]*\) s, \([0-9]*\) reports\/s.*/\1 \2 \3/p' "$work/migrate.out")
  [ -n "$line" ] || { echo "no migrate figure:" >&2; cat "$work/migrate.out" >&2; exit 1; }
  read -r reports seconds rate <<<"$line"
  figure "collect migrate, $reports reports" "$rate reports/s" "-" "$seconds s" "none (figures)" "-"
  echo "  ($(sed -n 's/^migrate: [0-9]* reports in [0-9.]* s, [0-9]* reports\/s (\(.*\))$/\1/p' "$work/migrate.out");"
  echo "   one durable PostgreSQL database $pg_where)"
  taskset -cp "$cpu" $$ >/dev/null 2>&1 || true
}

# --- main ------------------------------------------------------------------------------------

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=("${ROWS[@]}")
for row in "${selected[@]}"; do
  declare -F "row_$row" >/dev/null || { echo "unknown row '$row'; rows: ${ROWS[*]}" >&2; exit 2; }
done

echo "bench/run.sh: build $build ($(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")), $pinned, median of $runs runs, $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "machine: $cpus CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1), load average $(cut -d' ' -f1-3 /proc/loadavg)"
for row in "${selected[@]}"; do
  "row_$row"
done
