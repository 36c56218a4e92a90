#!/usr/bin/env bash
# Makes the web view's pictures that README.md and docs/collector.md show: runs the collector's triage browser test
# (headless Chromium, in the sandbox), which writes them into the build tree, and copies them
# to docs/. Nothing is copied when the test fails.
#
#   scripts/update-screenshots.sh [BUILD_DIR]      default: build
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target wcrash_collector_tests
scripts/sandbox.sh "$build/tests/tools/collector/wcrash_collector_tests" --gtest_filter='TriageBrowserTest.*'
mkdir -p docs
for name in collector-groups collector-group collector-crash; do
  cp "$build/tests/tools/collector/$name.png" "docs/$name.png"
  echo "docs/$name.png"
done
