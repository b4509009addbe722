#pragma once
// One capture or render stream on its own connection and its own mainloop thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/host.h"

namespace voxhaven::audio::pulse {

struct StreamRequest {
  std::string device;  // the server's sink or source name
  bool capture = true;
  StreamConfig config;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t default_buffer_frames = 960;  // used for BufferSize::device_default()
  std::uint32_t render_queue_blocks = 4;
  int realtime_priority = 0;  // SCHED_FIFO priority of the stream's thread; 0: normal
  std::chrono::milliseconds timeout{2000};
  InputDataCallback on_input;
  OutputDataCallback on_output;
  ErrorCallback on_error;
};

// Connects and creates the stream corked; play() starts it. An error callback fires at
// most once: stream failure, the device gone, the stream moved or killed, or the lost
// server. The destructor stops the stream's thread before it returns.
Result<std::unique_ptr<Stream>> open_stream(StreamRequest request);

std::uint64_t underrun_count();
std::uint64_t overrun_count();

}  // namespace voxhaven::audio::pulse
