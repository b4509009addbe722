#pragma once
// The audio device layer on WASAPI: render and capture endpoints of the system's
// device enumerator, named by their friendly names, streams in shared mode driven by
// the audio engine's events. The rest of the program sees only `audio::Host`.

#include <cstdint>
#include <memory>

#include "engine/host.h"

namespace voxhaven::platform {

struct WasapiHostOptions {
  // Largest buffer the layer reports, in frames; the smallest is the device's minimum
  // period. The engine opens the smallest buffer it is offered.
  std::uint32_t max_buffer_frames = 8192;
  // Blocks kept queued on a render stream: its cushion against wake-up jitter.
  std::uint32_t render_queue_blocks = 3;
  // Ask the multimedia class scheduler to run stream threads as "Pro Audio".
  bool pro_audio_threads = true;
};

std::shared_ptr<audio::Host> make_wasapi_host(WasapiHostOptions options = {});

// Buffer underruns seen by render streams (the device asked for more than was queued
// while the stream ran), counted since the program started.
std::uint64_t wasapi_underrun_count();

}  // namespace voxhaven::platform
