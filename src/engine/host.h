#pragma once
// The audio device layer as the engine sees it: devices, their configurations and
// streams whose callbacks run on the layer's own threads. The engine reaches the
// platform's audio system only through these interfaces; audio/pulse implements them
// on libpulse and the tests script them.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace voxhaven::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...: the names used in the engine's messages.
std::string_view sample_format_name(SampleFormat format);

// Buffer size of a stream: the device's default, or a fixed number of frames.
struct BufferSize {
  std::optional<std::uint32_t> fixed_frames;  // absent: the device's default

  static BufferSize device_default() { return {}; }
  static BufferSize fixed(std::uint32_t frames) { return {frames}; }
  bool operator==(const BufferSize&) const = default;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  BufferSize buffer_size;
  bool operator==(const StreamConfig&) const = default;
};

// One configuration range that a device supports in one direction.
struct SupportedConfigRange {
  struct Frames {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
    bool operator==(const Frames&) const = default;
  };
  std::uint16_t channels = 0;
  std::uint32_t min_sample_rate = 0;
  std::uint32_t max_sample_rate = 0;
  std::optional<Frames> buffer_size;  // absent: the layer does not report one
  SampleFormat format = SampleFormat::F32;
  bool operator==(const SupportedConfigRange&) const = default;
};

// A device's default configuration for one direction; its buffer size is the default.
struct DefaultConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const DefaultConfig&) const = default;
};

// A captured block, interleaved, in the format the stream was built with.
using InputBlock = std::variant<std::span<const float>, std::span<const std::int16_t>,
                                std::span<const std::uint16_t>>;
// A block to fill, interleaved, in the format the stream was built with.
using OutputBlock = std::variant<std::span<float>, std::span<std::int16_t>>;

using InputDataCallback = std::function<void(InputBlock)>;
using OutputDataCallback = std::function<void(OutputBlock)>;
// Called with the layer's description of a stream error (device gone, server lost, ...).
using ErrorCallback = std::function<void(const std::string&)>;

template <class T>
using Result = std::expected<T, std::string>;

// An open stream. Releasing it closes it: the destructor returns only after the
// stream's thread has stopped, and no callback runs afterwards.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<void> play() = 0;
};

// One endpoint. Shared: the layer and its callers release it when done.
class Device {
 public:
  virtual ~Device() = default;

  virtual Result<std::string> name() const = 0;
  virtual bool is_input() const = 0;   // can capture
  virtual bool is_output() const = 0;  // can render

  virtual Result<std::vector<SupportedConfigRange>> supported_input_configs() const = 0;
  virtual Result<std::vector<SupportedConfigRange>> supported_output_configs() const = 0;
  // Fails when the device does not serve that direction.
  virtual Result<DefaultConfig> default_input_config() const = 0;
  virtual Result<DefaultConfig> default_output_config() const = 0;

  // `format` must be one the data callback accepts: F32, I16 or U16 for input,
  // F32 or I16 for output. The callbacks run on the stream's own thread.
  virtual Result<std::unique_ptr<Stream>> build_input_stream(const StreamConfig& config,
                                                             SampleFormat format,
                                                             InputDataCallback on_data,
                                                             ErrorCallback on_error) = 0;
  virtual Result<std::unique_ptr<Stream>> build_output_stream(const StreamConfig& config,
                                                              SampleFormat format,
                                                              OutputDataCallback on_data,
                                                              ErrorCallback on_error) = 0;
};

using DevicePtr = std::shared_ptr<Device>;

// The audio system. Every call may come from any thread and enumerates anew.
class Host {
 public:
  virtual ~Host() = default;

  virtual DevicePtr default_input_device() = 0;   // null: none
  virtual DevicePtr default_output_device() = 0;  // null: none
  virtual Result<std::vector<DevicePtr>> input_devices() = 0;
  virtual Result<std::vector<DevicePtr>> output_devices() = 0;
};

}  // namespace voxhaven::audio
