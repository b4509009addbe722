#!/usr/bin/env bash
# Routing latency, CPU and glitches of the engine in a private audio sandbox, beside
# PulseAudio's own module-loopback. Usage: bench/route_latency.sh BUILD_DIR [options]
set -euo pipefail
tree=${1:?usage: bench/route_latency.sh BUILD_DIR}
shift
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d /tmp/voxhaven-bench.XXXXXX)
trap '"$here/../scripts/audio-sandbox" stop "$dir"; rm -rf "$dir"' EXIT
eval "$("$here/../scripts/audio-sandbox" start "$dir")"
"$tree/bench/route_latency" "$@"
