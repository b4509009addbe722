/*
 * Offers the PipeWire graph as a host with capture and playback devices, and opens their streams.
 * Each listing or default lookup blocks while query_graph takes a fresh snapshot, then builds
 * devices from it; a device keeps its copy of the endpoint and clock limits and does not follow
 * later changes. Opening a stream goes another way: the device fills a StreamRequest, and the
 * GraphHolder it shares with the host supplies the long-lived connection that takes it.
 */
#include "platform/pipewire/pipewire_host.h"

#include <mutex>

#include "platform/pipewire/filter_graph.h"
#include "platform/pipewire/graph_query.h"

namespace voxhaven::audio {
namespace {

using pw::Endpoint;

// The host's one connection for streams, shared by its devices; a new one is made
// when the last stream has gone or the server was lost.
class GraphHolder {
 public:
  explicit GraphHolder(PipeWireHostOptions options) : options_(options) {}

  Result<std::shared_ptr<pw::FilterGraph>> graph() {
    // Held across connect as well, so that two devices opening at once end up on one connection;
    // the second caller waits for the first.
    std::lock_guard lock(mutex_);
    // A broken graph is passed over even while old streams still hold it; new streams go to the
    // replacement.
    if (auto current = graph_.lock(); current && !current->broken()) return current;
    auto fresh = pw::FilterGraph::connect({options_.server_timeout});
    if (!fresh) return std::unexpected(fresh.error());
    graph_ = *fresh;
    return *fresh;
  }

 private:
  PipeWireHostOptions options_;
  std::mutex mutex_;
  std::weak_ptr<pw::FilterGraph> graph_;
};

// One endpoint as the graph listed it. Streams run at the graph's rate in 32-bit float
// ports; other sample formats are converted by the layer.
class PipeWireDevice final : public Device {
 public:
  PipeWireDevice(Endpoint endpoint, pw::ClockLimits clock, PipeWireHostOptions options,
                 std::shared_ptr<GraphHolder> holder)
      : endpoint_(std::move(endpoint)),
        clock_(clock),
        options_(options),
        holder_(std::move(holder)) {}

  Result<std::string> name() const override { return endpoint_.description; }
  bool is_input() const override { return endpoint_.capture; }
  bool is_output() const override { return !endpoint_.capture; }

  Result<std::vector<SupportedConfigRange>> supported_input_configs() const override {
    // Asking for the wrong direction gives an empty list here, while the default-config and build
    // calls return an error.
    if (!is_input()) return std::vector<SupportedConfigRange>{};
    return ranges({SampleFormat::F32, SampleFormat::I16, SampleFormat::U16});
  }
  Result<std::vector<SupportedConfigRange>> supported_output_configs() const override {
    if (!is_output()) return std::vector<SupportedConfigRange>{};
    return ranges({SampleFormat::F32, SampleFormat::I16});
  }
  Result<DefaultConfig> default_input_config() const override {
    if (!is_input()) return std::unexpected(std::string("Not a capture device"));
    return DefaultConfig{endpoint_.channels, clock_.rate, SampleFormat::F32};
  }
  Result<DefaultConfig> default_output_config() const override {
    if (!is_output()) return std::unexpected(std::string("Not a playback device"));
    return DefaultConfig{endpoint_.channels, clock_.rate, SampleFormat::F32};
  }

  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                     SampleFormat format, InputDataCallback on_data,
                                                     ErrorCallback on_error) override {
    if (!is_input()) return std::unexpected(std::string("Not a capture device"));
    auto request = base_request(config, format, std::move(on_error));
    request.on_input = std::move(on_data);
    return open(std::move(request));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                      SampleFormat format,
                                                      OutputDataCallback on_data,
                                                      ErrorCallback on_error) override {
    if (!is_output()) return std::unexpected(std::string("Not a playback device"));
    auto request = base_request(config, format, std::move(on_error));
    request.on_output = std::move(on_data);
    return open(std::move(request));
  }

 private:
  std::vector<SupportedConfigRange> ranges(std::initializer_list<SampleFormat> formats) const {
    // The quantum floor and the option's floor both apply, and the ceiling never drops below the
    // result. With quantum limits 32 and 2048, an option of 64 gives 64 to 2048, and one of 4096
    // gives 4096 to 4096.
    const std::uint32_t min_frames = std::max(options_.min_buffer_frames, clock_.min_quantum);
    const std::uint32_t max_frames = std::max(min_frames, clock_.max_quantum);
    std::vector<SupportedConfigRange> out;
    for (auto format : formats)
      out.push_back({endpoint_.channels, clock_.rate, clock_.rate,
                     SupportedConfigRange::Frames{min_frames, max_frames}, format});
    return out;
  }
  // Clamping keeps the default buffer inside the server's limits: 1024 frames at 48000 Hz last
  // 21.3 ms, and a maximum quantum of 512 would cut them to 512.
  pw::StreamRequest base_request(const StreamConfig& config, SampleFormat format,
                                 ErrorCallback on_error) const {
    pw::StreamRequest request;
    request.node_name = endpoint_.node_name;
    request.description = endpoint_.description;
    request.capture = endpoint_.capture;
    request.monitor = endpoint_.monitor;
    request.config = config;
    request.format = format;
    // The device's default buffer: the graph's usual quantum, about 20 ms.
    request.default_buffer_frames =
        std::clamp<std::uint32_t>(1024, clock_.min_quantum, clock_.max_quantum);
    request.on_error = std::move(on_error);
    return request;
  }
  Result<std::unique_ptr<Stream>> open(pw::StreamRequest request) {
    // This local owner keeps a newly made graph alive until open() has returned; the holder itself
    // has only a weak reference.
    auto graph = holder_->graph();
    if (!graph) return std::unexpected(graph.error());
    return (*graph)->open(std::move(request));
  }

  Endpoint endpoint_;
  pw::ClockLimits clock_;
  PipeWireHostOptions options_;
  std::shared_ptr<GraphHolder> holder_;
};

class PipeWireHost final : public Host {
 public:
  explicit PipeWireHost(PipeWireHostOptions options)
      : options_(options), holder_(std::make_shared<GraphHolder>(options)) {}

  DevicePtr default_input_device() override { return default_device(true); }
  DevicePtr default_output_device() override { return default_device(false); }
  Result<std::vector<DevicePtr>> input_devices() override { return devices(true); }
  Result<std::vector<DevicePtr>> output_devices() override { return devices(false); }

 private:
  // Devices share ownership of the holder, so they can still open streams after the host object is
  // gone.
  DevicePtr make(Endpoint endpoint, const pw::ClockLimits& clock) const {
    return std::make_shared<PipeWireDevice>(std::move(endpoint), clock, options_, holder_);
  }
  DevicePtr default_device(bool capture) {
    auto snapshot = pw::query_graph(options_.server_timeout);
    // A server failure and a missing default both come out as null; devices() passes the error
    // text on instead.
    if (!snapshot) return nullptr;
    const auto& name = capture ? snapshot->default_source : snapshot->default_sink;
    if (name.empty()) return nullptr;
    auto endpoints = pw::list_endpoints(snapshot->picture);
    // A monitor carries its sink's node name, so the name alone could match one. Skipping monitors
    // means the default input is a source node, or null if none has that name.
    for (auto& e : capture ? endpoints.sources : endpoints.sinks)
      if (e.node_name == name && !e.monitor) return make(std::move(e), snapshot->clock);
    return nullptr;
  }
  Result<std::vector<DevicePtr>> devices(bool capture) {
    auto snapshot = pw::query_graph(options_.server_timeout);
    if (!snapshot) return std::unexpected(snapshot.error());
    auto endpoints = pw::list_endpoints(snapshot->picture);
    std::vector<DevicePtr> out;
    // Both branches are lvalues, so e refers to the listed endpoint itself and can be moved from.
    // For capture the list includes the sinks' monitors.
    for (auto& e : capture ? endpoints.sources : endpoints.sinks)
      out.push_back(make(std::move(e), snapshot->clock));
    return out;
  }

  PipeWireHostOptions options_;
  std::shared_ptr<GraphHolder> holder_;
};

}  // namespace

std::shared_ptr<Host> make_pipewire_host(PipeWireHostOptions options) {
  return std::make_shared<PipeWireHost>(options);
}

bool pipewire_server_answers(std::chrono::milliseconds timeout) {
  // Runs the whole query, so true means that the server answered the round trips, not merely that
  // it accepted a connection.
  return pw::query_graph(timeout).has_value();
}

Result<PipeWireServerInfo> pipewire_server_info(std::chrono::milliseconds timeout) {
  auto snapshot = pw::query_graph(timeout);
  if (!snapshot) return std::unexpected(snapshot.error());
  return PipeWireServerInfo{snapshot->server_name, snapshot->server_version};
}

// Reads the program-wide counters; it needs no host and makes no connection.
PipeWireGlitchCounts pipewire_glitch_counts() {
  return {pw::late_cycle_count(), pw::skipped_cycle_count()};
}

}  // namespace voxhaven::audio
