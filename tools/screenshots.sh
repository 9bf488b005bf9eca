#!/usr/bin/env bash
# Takes the documentation's screenshots (docs/screenshots/*.png) under a virtual X server.
#   tools/screenshots.sh [build-dir]      (default: build-screenshots)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-screenshots}
out=$PWD/docs/screenshots
mkdir -p "$out"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
shots=(tests/admin/test_admin_web_certificate tests/admin/test_admin_backup_restore
  tests/admin/test_admin_global_options
  tests/client/forms/test_clientforms_screenshots
  tests/client/grid/test_clientgrid_screenshots
  tests/client/logon/test_client_logon_screenshots tests/client/editor/test_clienteditor_screenshots
  tests/client/main/test_client_browse tests/client/main/test_client_search
  tests/client/main/test_client_mainwindow tests/client/main/test_client_options
  tests/client/main/test_client_panels tests/client/main/test_client_auditlog tests/client/main/test_client_browser_setup
  tests/client/main/test_client_accounts tests/client/main/test_client_permissions
  tests/client/main/test_client_hotkeys_x11)
cmake --build "$build" --target "${shots[@]##*/}" kastelo-peer
for t in "${shots[@]}"; do
  KASTELO_SCREENSHOT_DIR=$out QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x1024x24" \
    env KASTELO_TEST_BINARY_DIR="$PWD/$build" "$build/$t" --gtest_brief=1
done
ls -l "$out"
