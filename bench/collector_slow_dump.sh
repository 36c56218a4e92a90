#!/usr/bin/env bash
# The collector while it analyses a crafted slow minidump: starts a collector in the sandbox's
# /tmp as collector_attack.sh does and runs bench/collector_slow_dump.py against it.
#
#   bench/collector_slow_dump.sh [PROGRAM] [ARGS FOR collector_slow_dump.py...]
set -euo pipefail
cd "$(dirname "$0")/.."
WCRASH_COLLECTOR_BENCH=collector_slow_dump.py exec bash bench/collector_attack.sh "$@"
