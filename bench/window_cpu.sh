#!/usr/bin/env bash
# CPU of the whole program (main process and its WebKit processes) under Xvfb's
# software rendering, in percent of one core: window shown with the engine stopped,
# shown while routing speech, and hidden in the tray while routing.
set -euo pipefail
tree=${1:?usage: window_cpu.sh BUILD_DIR}
program="$tree/src/quellora-voxhaven"
[ -x "$program" ] || { echo "window_cpu: no program in $tree"; exit 0; }
here=$(cd "$(dirname "$0")" && pwd)
exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- \
  python3 "$here/shell/window_cpu.py" "$program" "$here/../scripts/audio-sandbox"
