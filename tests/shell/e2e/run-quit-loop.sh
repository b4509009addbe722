#!/usr/bin/env bash
# Runs the quit loop against the program given as $1 (call under xvfb-run and
# dbus-run-session): the test panel named by VOXHAVEN_TEST_PANEL is this session's
# StatusNotifier watcher and host while the tray is tested.
set -euo pipefail
cd "$(dirname "$0")"
[ -d node_modules ] || npm ci --no-audit --no-fund >/dev/null
VOXHAVEN_PROGRAM="$1" exec node --test --test-reporter=spec quit-loop.test.js
