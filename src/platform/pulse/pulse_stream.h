#pragma once
// Capture and render streams of one host on one connection: one context and one
// mainloop thread carry every stream.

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
  std::uint32_t render_queue_blocks = 5;
  int realtime_priority = 0;  // SCHED_FIFO priority of the stream's thread; 0: normal
  std::chrono::milliseconds timeout{2000};
  InputDataCallback on_input;
  OutputDataCallback on_output;
  ErrorCallback on_error;
};

// The connection the streams share. Streams keep it alive; the host keeps a weak
// reference and connects anew when the last stream is gone or the server was lost.
class Connection;
Result<std::shared_ptr<Connection>> connect(std::chrono::milliseconds timeout);
bool broken(const Connection& connection);

// Creates the stream corked on the connection; play() starts it. An error callback
// fires at most once: stream failure, the device gone, the stream moved or killed, or
// the lost server. Once the destructor has returned no callback of the stream runs.
Result<std::unique_ptr<Stream>> open_stream(std::shared_ptr<Connection> connection,
                                            StreamRequest request);

std::uint64_t underrun_count();
std::uint64_t overrun_count();

}  // namespace voxhaven::audio::pulse
