#pragma once
// The audio device layer on PipeWire's native protocol. Devices are the graph's sinks,
// sources and sink monitors, named by their node descriptions as pipewire-pulse names
// them; all streams of one host run as ports of one filter node, in one graph cycle.
// This header hides libpipewire: the rest of the program sees only `audio::Host`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/host.h"

namespace voxhaven::audio {

struct PipeWireHostOptions {
  // Smallest buffer the layer reports for a device, in frames (raised to the server's
  // minimum quantum). The engine opens the smallest buffer it is offered, and the
  // filter node asks the graph for that quantum. 128 frames (2.7 ms at 48 kHz) routed
  // a minute here without a late cycle (bench/route_latency.sh).
  std::uint32_t min_buffer_frames = 128;
  // Longest wait for the sound server in any one call (enumeration, open, play).
  std::chrono::milliseconds server_timeout{2000};
};

std::shared_ptr<Host> make_pipewire_host(PipeWireHostOptions options = {});

// True when a PipeWire server answers on its native socket within `timeout`.
bool pipewire_server_answers(std::chrono::milliseconds timeout);
// The name and version of the PipeWire server that answers, or an error when none does.
struct PipeWireServerInfo {
  std::string name;
  std::string version;
};
Result<PipeWireServerInfo> pipewire_server_info(std::chrono::milliseconds timeout);

// Graph cycles that a host's node finished after the cycle's deadline, and cycles it
// did not see, counted by the layer since the program started.
struct PipeWireGlitchCounts {
  std::uint64_t late_cycles = 0;
  std::uint64_t skipped_cycles = 0;
};
PipeWireGlitchCounts pipewire_glitch_counts();

}  // namespace voxhaven::audio
