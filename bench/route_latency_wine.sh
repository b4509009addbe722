#!/usr/bin/env bash
# Routing latency of the Windows engine (WASAPI under Wine, on Wine's PulseAudio
# driver) beside the Linux engine and module-loopback, in one audio sandbox.
# Usage: bench/route_latency_wine.sh LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]
set -euo pipefail
tree=${1:?usage: bench/route_latency_wine.sh LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]}
here=$(cd "$(dirname "$0")" && pwd)
wtree=${2:-$here/../build/windows}
engine=$wtree/bench/windows/engine_route.exe
if [[ ! -f $engine || ! -x /usr/lib/wine/wine64 ]]; then
  echo "route_latency_wine: skipped (make windows builds $engine; needs wine64)"
  exit 0
fi
dir=$(mktemp -d /tmp/voxhaven-wine-bench.XXXXXX)
prefix=$dir/prefix
runner=$here/../tests/windows/run-in-wine
cleanup() {
  [[ -n ${wine_pid:-} ]] && kill "$wine_pid" 2>/dev/null || true
  "$runner" stop "$prefix"
  "$here/../scripts/audio-sandbox" stop "$dir/sandbox"
  rm -rf "$dir"
}
trap cleanup EXIT
"$runner" prefix "$prefix"
eval "$("$here/../scripts/audio-sandbox" start "$dir/sandbox")"

"$runner" run "$prefix" "$engine" 30 >"$dir/engine.log" 2>&1 &
wine_pid=$!
for _ in $(seq 300); do grep -q routing "$dir/engine.log" 2>/dev/null && break; sleep 0.05; done
grep -q routing "$dir/engine.log" || { cat "$dir/engine.log" >&2; exit 1; }
echo "Windows engine on WASAPI under Wine:"
"$tree/bench/route_latency" --external 1 --route-seconds 8 "$@" | sed 's/external route/wine engine/'
wait "$wine_pid" || true
grep underruns "$dir/engine.log" | sed 's/^/wine engine /'
wine_pid=
echo "Linux engine on libpulse, same sandbox:"
"$tree/bench/route_latency" --route-seconds 8 --cpu-seconds 2 --glitch-seconds 2 | grep -E "median|ratio|buffer"
