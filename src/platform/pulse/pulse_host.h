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
  // latency. The capture streams stage what they capture and the render stream renders
  // it as soon as every capture has brought it, so the engine's rings neither trim nor
  // pad, whatever the block size.
  std::uint32_t min_buffer_frames = 120;
  // The floor of a render stream's queue, in blocks: the queue starts there, grows by a
  // block after each underrun past the first second of play (up to 40 ms) and shrinks
  // by one after a minute without.
  // It has to cover a captured fragment (two blocks), the sink's own block, the wait
  // for the later of two captures and the scheduling jitter of a busy machine: with
  // four blocks of 2.5 ms the sink still ran dry a few times a minute.
  std::uint32_t render_queue_blocks = 5;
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

// Buffer underruns of render streams and overruns of capture streams (captured audio
// dropped: a capture that outran its staging, or a render queue that held too much),
// counted by the layer since the program started.
struct PulseGlitchCounts {
  std::uint64_t underruns = 0;
  std::uint64_t overruns = 0;
};
PulseGlitchCounts pulse_glitch_counts();

}  // namespace voxhaven::audio
