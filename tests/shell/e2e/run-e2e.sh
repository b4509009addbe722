#!/usr/bin/env bash
# Runs the WebDriver tests against the program given as $1 (call under xvfb-run
# and dbus-run-session). Installs the client from the lock file on first use.
set -euo pipefail
cd "$(dirname "$0")"
[ -d node_modules ] || npm ci --no-audit --no-fund >/dev/null
# Paint into the X window directly: Xvfb has no GPU buffers to share.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
# A stand-in for xdg-open that only notes what the program asked it to open: no
# browser starts and nothing leaves the machine.
opener=$(mktemp -d)
trap 'rm -rf "$opener"' EXIT
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "$VOXHAVEN_OPENED_LOG"\n' > "$opener/xdg-open"
chmod +x "$opener/xdg-open"
export PATH="$opener:$PATH" VOXHAVEN_OPENED_LOG="$opener/opened"
# One file at a time: the programs share the X display, and a global shortcut that one
# of them holds cannot be grabbed by another.
VOXHAVEN_PROGRAM="$1" node --test --test-concurrency=1 window.test.js commands.test.js page.test.js
