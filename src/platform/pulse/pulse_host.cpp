/*
 * Presents a Pulse server's sinks and sources as the engine's devices. Each lookup asks the server
 * for a fresh snapshot and turns its endpoints into device objects that keep what was listed at
 * that moment. Opening a stream fills a request, takes the connection from the holder that the
 * host shares with its devices, and hands both to pulse::open_stream(). Lookups go through
 * pulse::query_server() instead and leave the holder alone.
 */
#include "platform/pulse/pulse_host.h"

#include <algorithm>
#include <mutex>

#include "platform/pulse/pulse_server_query.h"
#include "platform/pulse/pulse_stream.h"

namespace voxhaven::audio {
namespace {

using pulse::Endpoint;

constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;

// The host's one connection for streams, shared by its devices; a new one is made
// when the last stream has gone or the server was lost.
class ConnectionHolder {
 public:
  explicit ConnectionHolder(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // The lock is held across the connect, so two streams opened at once end up on one connection
  // instead of making one each. A failed connect leaves the holder as it was, and the next call
  // tries again.
  Result<std::shared_ptr<pulse::Connection>> get() {
    std::lock_guard lock(mutex_);
    // The weak pointer is promoted first, so the connection can't go away between the test and the
    // return.
    if (auto current = connection_.lock(); current && !pulse::broken(*current)) return current;
    auto fresh = pulse::connect(timeout_);
    if (!fresh) return std::unexpected(fresh.error());
    // Only a weak pointer is kept: the connection lives as long as somebody holds what was
    // returned here.
    connection_ = *fresh;
    return *fresh;
  }

 private:
  std::chrono::milliseconds timeout_;
  std::mutex mutex_;
  std::weak_ptr<pulse::Connection> connection_;
};

// One endpoint as the server listed it. Pulse converts format, rate and channel count
// for every stream, so each format is offered over the whole rate range; the engine
// then runs all its streams at one rate.
class PulseDevice final : public Device {
 public:
  // Sharing the holder lets a device outlive the host that listed it and still open streams.
  PulseDevice(Endpoint endpoint, const PulseHostOptions& options,
              std::shared_ptr<ConnectionHolder> holder)
      : endpoint_(std::move(endpoint)), options_(options), holder_(std::move(holder)) {}

  Result<std::string> name() const override { return endpoint_.description; }
  bool is_input() const override { return endpoint_.is_source; }
  bool is_output() const override { return !endpoint_.is_source; }

  Result<std::vector<SupportedConfigRange>> supported_input_configs() const override {
    // The wrong direction gives an empty list here, while the default config and the stream
    // builders return an error for it.
    if (!is_input()) return std::vector<SupportedConfigRange>{};
    return ranges({SampleFormat::F32, SampleFormat::I16, SampleFormat::U16});
  }
  Result<std::vector<SupportedConfigRange>> supported_output_configs() const override {
    if (!is_output()) return std::vector<SupportedConfigRange>{};
    return ranges({SampleFormat::F32, SampleFormat::I16});
  }
  Result<DefaultConfig> default_input_config() const override {
    if (!is_input()) return std::unexpected(std::string("Not a capture device"));
    return default_config();
  }
  Result<DefaultConfig> default_output_config() const override {
    if (!is_output()) return std::unexpected(std::string("Not a playback device"));
    return default_config();
  }

  Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                     SampleFormat format, InputDataCallback on_data,
                                                     ErrorCallback on_error) override {
    if (!is_input()) return std::unexpected(std::string("Not a capture device"));
    auto request = base_request(config, format, std::move(on_error));
    request.capture = true;
    request.on_input = std::move(on_data);
    return open(std::move(request));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                      SampleFormat format,
                                                      OutputDataCallback on_data,
                                                      ErrorCallback on_error) override {
    if (!is_output()) return std::unexpected(std::string("Not a playback device"));
    auto request = base_request(config, format, std::move(on_error));
    request.capture = false;
    request.on_output = std::move(on_data);
    return open(std::move(request));
  }

 private:
  // Makes one entry per format, alike in all else: with the default options, three formats give
  // three entries of 8000 to 192000 Hz and 120 to 8192 frames.
  std::vector<SupportedConfigRange> ranges(std::initializer_list<SampleFormat> formats) const {
    std::vector<SupportedConfigRange> out;
    for (auto format : formats)
      out.push_back(
          {endpoint_.channels, kMinRate, kMaxRate,
           SupportedConfigRange::Frames{options_.min_buffer_frames, options_.max_buffer_frames},
           format});
    return out;
  }
  DefaultConfig default_config() const {
    return {endpoint_.channels, endpoint_.rate, SampleFormat::F32};
  }
  // Fills in what both directions share; the caller adds `capture` and its data callback. The
  // default buffer is a fiftieth of a second: 48000 / 50 = 960 frames, 44100 / 50 = 882. A rate
  // under 50 would divide to 0, hence the floor of 1.
  pulse::StreamRequest base_request(const StreamConfig& config, SampleFormat format,
                                    ErrorCallback on_error) const {
    pulse::StreamRequest request;
    request.device = endpoint_.name;
    request.config = config;
    request.format = format;
    // The device's default buffer: 20 ms, a common period on desktop hardware.
    request.default_buffer_frames = std::max<std::uint32_t>(config.sample_rate / 50, 1);
    request.timeout = options_.server_timeout;
    request.render_queue_blocks = options_.render_queue_blocks;
    request.realtime_priority = options_.realtime_priority;
    request.on_error = std::move(on_error);
    return request;
  }

  // The connection is moved along with the request, so the device keeps no reference that would
  // hold it open after its streams.
  Result<std::unique_ptr<Stream>> open(pulse::StreamRequest request) {
    auto connection = holder_->get();
    if (!connection) return std::unexpected(connection.error());
    return pulse::open_stream(std::move(*connection), std::move(request));
  }

  Endpoint endpoint_;
  PulseHostOptions options_;
  std::shared_ptr<ConnectionHolder> holder_;
};

// Keeps no device list: every call queries the server anew, so a change in its devices or defaults
// shows at the next call.
class PulseHost final : public Host {
 public:
  explicit PulseHost(PulseHostOptions options)
      : options_(options), holder_(std::make_shared<ConnectionHolder>(options.server_timeout)) {}

  DevicePtr default_input_device() override { return default_device(true); }
  DevicePtr default_output_device() override { return default_device(false); }
  Result<std::vector<DevicePtr>> input_devices() override { return devices(true); }
  Result<std::vector<DevicePtr>> output_devices() override { return devices(false); }

 private:
  // Looks up the server's default name in its own list. Null stands for a failed query as well as
  // for a name that is not listed, so the caller can't tell the two apart.
  DevicePtr default_device(bool capture) {
    auto snapshot = pulse::query_server(options_.server_timeout);
    if (!snapshot) return nullptr;
    const auto& name = capture ? snapshot->default_source : snapshot->default_sink;
    for (auto& e : capture ? snapshot->sources : snapshot->sinks)
      if (e.name == name) return std::make_shared<PulseDevice>(std::move(e), options_, holder_);
    return nullptr;
  }
  Result<std::vector<DevicePtr>> devices(bool capture) {
    auto snapshot = pulse::query_server(options_.server_timeout);
    // Unlike default_device(), this passes the query's error on; an empty list means that the
    // server answered and listed none.
    if (!snapshot) return std::unexpected(snapshot.error());
    std::vector<DevicePtr> out;
    for (auto& e : capture ? snapshot->sources : snapshot->sinks)
      out.push_back(std::make_shared<PulseDevice>(std::move(e), options_, holder_));
    return out;
  }

  PulseHostOptions options_;
  std::shared_ptr<ConnectionHolder> holder_;
};

}  // namespace

std::shared_ptr<Host> make_pulse_host(PulseHostOptions options) {
  return std::make_shared<PulseHost>(options);
}

Result<std::string> pulse_server_name(std::chrono::milliseconds timeout) {
  auto info = pulse_server_info(timeout);
  if (!info) return std::unexpected(info.error());
  return info->name;
}

Result<PulseServerInfo> pulse_server_info(std::chrono::milliseconds timeout) {
  auto snapshot = pulse::query_server(timeout);
  if (!snapshot) return std::unexpected(snapshot.error());
  return PulseServerInfo{snapshot->server_name, snapshot->server_version};
}

PulseGlitchCounts pulse_glitch_counts() {
  // Filled by position, so the order must follow the struct's fields: underruns, then overruns.
  return {pulse::underrun_count(), pulse::overrun_count()};
}

}  // namespace voxhaven::audio
