#pragma once
// All streams of one host as ports of one PipeWire filter node: capture ports linked
// from the chosen sources, playback ports linked to the chosen sinks. Every graph cycle
// calls the capture callbacks and then the render callbacks in one process() call on
// the node's real-time thread, so the engine's rings fill and drain in lockstep and
// nothing is queued beyond the graph's quantum.
//
// A filter's ports are fixed while it runs: opening or closing a stream replaces the
// node with one that carries the new set of ports (a gap of a few milliseconds for the
// other streams, only at those moments).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/host.h"

namespace voxhaven::audio::pw {

struct GraphOptions {
  std::chrono::milliseconds timeout{2000};  // longest wait for the server in one call
  // The most ports the node takes in one direction (libpipewire's own limit for a
  // filter); the stream that would need more fails to open.
  std::uint32_t max_ports = 1024;
};

struct StreamRequest {
  std::string node_name;    // the node to link to
  std::string description;  // the device's name, for messages
  bool capture = true;
  bool monitor = false;  // capture from a sink's monitor ports
  StreamConfig config;
  SampleFormat format = SampleFormat::F32;
  std::uint32_t default_buffer_frames = 1024;  // for BufferSize::device_default()
  InputDataCallback on_input;
  OutputDataCallback on_output;
  ErrorCallback on_error;
};

// The connection that carries a host's streams. Streams keep it alive; the host keeps
// only a weak reference and connects anew when the last stream is gone or the
// connection broke.
class FilterGraph : public std::enable_shared_from_this<FilterGraph> {
 public:
  struct Impl;

  static Result<std::shared_ptr<FilterGraph>> connect(GraphOptions options);
  explicit FilterGraph(std::unique_ptr<Impl> impl);
  ~FilterGraph();
  FilterGraph(const FilterGraph&) = delete;
  FilterGraph& operator=(const FilterGraph&) = delete;

  bool broken() const;
  // The graph's sample rate as the server announced it.
  std::uint32_t rate() const;

  // Links a new stream; it stays silent until play(). Its error callback fires at most
  // once: the device gone, a failed link, or the lost server.
  Result<std::unique_ptr<Stream>> open(StreamRequest request);

 private:
  std::unique_ptr<Impl> impl_;
};

// Graph cycles that a host's node finished after the cycle's deadline, and cycles it
// did not see (the graph's position jumped), counted since the program started.
std::uint64_t late_cycle_count();
std::uint64_t skipped_cycle_count();

}  // namespace voxhaven::audio::pw
