#!/usr/bin/env bash
# Routing latency, CPU and glitches of the engine in a private audio sandbox of each
# sound server, beside the server's own loopback (about 5 minutes per server).
# Usage: bench/route_latency.sh BUILD_DIR [pulseaudio|pipewire]... [-- route_latency options]
# With VOXHAVEN_SANDBOX_DESKTOP=1 the PulseAudio server runs with a desktop's priorities
# (scripts/audio-sandbox).
set -euo pipefail
tree=${1:?usage: bench/route_latency.sh BUILD_DIR [pulseaudio|pipewire]... [-- options]}
shift
servers=()
while (($#)) && [[ $1 != -- ]]; do servers+=("$1"); shift; done
[[ ${1:-} == -- ]] && shift
((${#servers[@]})) || servers=(pipewire pulseaudio)
here=$(cd "$(dirname "$0")" && pwd)
dir=
cleanup() { [[ -n $dir ]] && { "$here/../scripts/audio-sandbox" stop "$dir"; rm -rf "$dir"; }; dir=; }
trap cleanup EXIT
for server in "${servers[@]}"; do
  dir=$(mktemp -d /tmp/voxhaven-bench.XXXXXX)
  flag=()
  [[ $server == pipewire ]] && flag=(--pipewire)
  (
    eval "$("$here/../scripts/audio-sandbox" start "${flag[@]}" "$dir")"
    "$tree/bench/route_latency" --server "$server" "$@"
  )
  cleanup
done
