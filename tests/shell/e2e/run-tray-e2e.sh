#!/usr/bin/env bash
# Runs the tray and shortcut tests against the program given as $1, on a session of
# their own (call under xvfb-run and dbus-run-session): the test panel named by
# VOXHAVEN_TEST_PANEL becomes that session's StatusNotifier watcher and host.
set -euo pipefail
cd "$(dirname "$0")"
[ -d node_modules ] || npm ci --no-audit --no-fund >/dev/null
# Paint into the X window directly: Xvfb has no GPU buffers to share.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
VOXHAVEN_PROGRAM="$1" exec node --test tray.test.js
