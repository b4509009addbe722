#pragma once
// The audio device layer on PulseAudio (also PipeWire's pulse server). This header
// hides libpulse: the rest of the program sees only `audio::Host`.

#include <chrono>
#include <cstdint>
#include <memory>

#include "audio/host.h"

namespace voxhaven::audio {

struct PulseHostOptions {
  // Smallest buffer the layer reports for a device, in frames. The engine opens the
  // smallest buffer it is offered, so this sets the routing latency: 2.5 ms at 48 kHz
  // runs without underruns here (see bench/latency_bench.cpp).
  std::uint32_t min_buffer_frames = 120;
  // Largest buffer the layer reports, in frames.
  std::uint32_t max_buffer_frames = 8192;
  // Longest wait for the sound server in any one call (enumeration, open, play).
  std::chrono::milliseconds server_timeout{2000};
};

std::shared_ptr<Host> make_pulse_host(PulseHostOptions options = {});

// Buffer underruns of render streams and overruns of capture streams, counted by the
// layer since the program started.
struct PulseGlitchCounts {
  std::uint64_t underruns = 0;
  std::uint64_t overruns = 0;
};
PulseGlitchCounts pulse_glitch_counts();

}  // namespace voxhaven::audio
