#!/usr/bin/env bash
# Start-up time to the page's load event and resident memory (PSS of the process and
# its WebKit helper processes) of the program's window, shown and hidden, beside a
# bare WebKitGTK window showing the same page, measured in the same run.
set -euo pipefail
tree=${1:?usage: shell_start_memory.sh BUILD_DIR}
probes="$tree/bench/shell"
[ -x "$probes/shell_window_probe" ] || { echo "shell_start_memory: no window probes in $tree"; exit 0; }
here=$(cd "$(dirname "$0")" && pwd)
exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- \
  python3 "$here/shell/measure.py" "$probes/shell_window_probe" "$probes/bare_webview_probe"
