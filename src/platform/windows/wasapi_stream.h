#pragma once
// One shared-mode WASAPI stream on its own thread, woken by the audio engine's event.

#include <mmdeviceapi.h>

#include <cstdint>
#include <memory>

#include "engine/host.h"
#include "platform/windows/com.h"

namespace voxhaven::platform::win {

struct StreamRequest {
  Com<IMMDevice> device;
  bool capture = true;
  audio::StreamConfig config;
  audio::SampleFormat format = audio::SampleFormat::F32;
  std::uint32_t render_queue_blocks = 3;
  bool pro_audio_thread = true;
  audio::InputDataCallback on_input;
  audio::OutputDataCallback on_output;
  audio::ErrorCallback on_error;
};

// Initialises the stream (stopped); play() starts it and its thread. The error
// callback fires at most once, after which the thread ends. The destructor stops the
// thread before it returns.
audio::Result<std::unique_ptr<audio::Stream>> open_stream(StreamRequest request);

std::uint64_t underrun_count();

}  // namespace voxhaven::platform::win
