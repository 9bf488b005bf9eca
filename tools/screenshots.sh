#!/usr/bin/env bash
# Takes the documentation's screenshots (docs/screenshots/*.png) under a virtual X server.
#   tools/screenshots.sh [build-dir]      (default: build-screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-screenshots}
out=$PWD/docs/screenshots
mkdir -p "$out"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target test_clientforms_screenshots test_client_logon_screenshots
KASTELO_SCREENSHOT_DIR=$out QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$build/tests/client/forms/test_clientforms_screenshots" --gtest_brief=1
KASTELO_SCREENSHOT_DIR=$out QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$build/tests/client/logon/test_client_logon_screenshots" --gtest_brief=1
ls -l "$out"
