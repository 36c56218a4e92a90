#!/usr/bin/env bash
# Makes the web view's pictures that README.md and the docs show: runs the collector's browser
# tests that take them (headless Chromium through its DevTools pipe, in the sandbox, over
# collectors filled with made-up reports), which write them into the build tree, and copies
# them to docs/ (the release-day ones to docs/images/, made smaller by optipng when it is
# there). Nothing is copied when a test fails.
#
#   scripts/update-screenshots.sh [BUILD_DIR]      default: build
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target wcrash_collector_tests
scripts/sandbox.sh "$build/tests/tools/collector/wcrash_collector_tests" \
  --gtest_filter='TriageBrowserTest.*:ReleaseDayBrowserTest.*'
mkdir -p docs/images
for name in collector-groups collector-group collector-crash; do
  cp "$build/tests/tools/collector/$name.png" "docs/$name.png"
  echo "docs/$name.png"
done
for name in triage-new-in triage-group triage-dark; do
  cp "$build/tests/tools/collector/$name.png" "docs/images/$name.png"
  if command -v optipng >/dev/null; then optipng -quiet -o5 -strip all "docs/images/$name.png"; fi
  echo "docs/images/$name.png ($(stat -c %s "docs/images/$name.png") bytes)"
done
