#pragma once
// The audio device layer on PulseAudio (also PipeWire's pulse server). This header
// hides libpulse: the rest of the program sees only `audio::Host`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/host.h"

namespace voxhaven::audio {

struct PulseHostOptions {
  // Smallest buffer the layer reports for a device, in frames. The engine opens the
  // smallest buffer it is offered, so this and the render queue below set the routing
  // latency. The capture streams hand their samples over block by block just before
  // each render request, so the engine's rings neither trim nor (but after a render
  // underrun) pad, whatever the block size. Measured on a busy machine
  // (bench/route_latency.sh, server without real-time scheduling): 2.5 ms blocks with
  // four queued route in about 13 ms end to end, near module-loopback's 11-17 ms, with
  // a few underruns a minute; larger blocks cost latency (10 ms: 44 ms, 20 ms: 56 ms)
  // and still underran under load. The render round trip passes the server's main
  // thread, so a shorter queue only pays off where the server itself runs real-time.
  std::uint32_t min_buffer_frames = 120;
  // Blocks queued ahead on a render stream: the sink's cushion against wake-up jitter.
  std::uint32_t render_queue_blocks = 4;
  // SCHED_FIFO priority asked for the one thread that runs the streams (0: none).
  // Modest, below the sound server's usual one, and ignored where the system refuses it.
  int realtime_priority = 4;
  // Largest buffer the layer reports, in frames.
  std::uint32_t max_buffer_frames = 8192;
  // Longest wait for the sound server in any one call (enumeration, open, play).
  std::chrono::milliseconds server_timeout{2000};
};

std::shared_ptr<Host> make_pulse_host(PulseHostOptions options = {});

// The name the PulseAudio server that this process reaches gives itself
// ("pulseaudio"; "PulseAudio (on PipeWire 0.3.65)" for pipewire-pulse), or an error
// when none answers within `timeout`.
Result<std::string> pulse_server_name(std::chrono::milliseconds timeout);
// The same server's name and version.
struct PulseServerInfo {
  std::string name;
  std::string version;
};
Result<PulseServerInfo> pulse_server_info(std::chrono::milliseconds timeout);

// Buffer underruns of render streams and overruns of capture streams, counted by the
// layer since the program started.
struct PulseGlitchCounts {
  std::uint64_t underruns = 0;
  std::uint64_t overruns = 0;
};
PulseGlitchCounts pulse_glitch_counts();

}  // namespace voxhaven::audio
