#!/usr/bin/env bash
# Runs the WebDriver tests against the program given as $1 (call under xvfb-run
# and dbus-run-session). Installs the client from the lock file on first use.
set -euo pipefail
cd "$(dirname "$0")"
[ -d node_modules ] || npm ci --no-audit --no-fund >/dev/null
# Paint into the X window directly: Xvfb has no GPU buffers to share.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# One file at a time: the programs share the X display, and a global shortcut that one
# of them holds cannot be grabbed by another.
VOXHAVEN_PROGRAM="$1" exec node --test --test-concurrency=1 window.test.js commands.test.js page.test.js
