#pragma once
// Opening the engine's three streams: find the device, choose a configuration and
// sample format, build the stream with its data and error callbacks, start it and
// publish the connection. An attempt yields a playing stream or nothing; failures are
// logged here and retried by the engine thread.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "engine/engine_config.h"
#include "engine/host.h"
#include "engine/mixer.h"
#include "engine/sample_ring.h"
#include "engine/shared_status.h"

namespace voxhaven::audio {

using Flag = std::shared_ptr<std::atomic<bool>>;
using StreamPtr = std::unique_ptr<Stream>;

inline constexpr std::string_view kPriorityLabel = "Priority mic";
inline constexpr std::string_view kSecondaryLabel = "Secondary mic";
inline constexpr std::string_view kOutputLabel = "Output";

struct ChosenConfig {
  StreamConfig config;
  SampleFormat format = SampleFormat::F32;
  bool operator==(const ChosenConfig&) const = default;
};

// The best supported range (32-bit float first, then the smallest buffer, then more
// channels; the earliest on ties) at the rate nearest 48 kHz, or the device's default
// configuration when it reports no ranges for the direction.
Result<ChosenConfig> choose_stream_config(const Device& device, bool is_input,
                                          std::string_view label);

// What a stream shares with its engine run. Once the run's `stop` is set its streams
// publish nothing more: a run that a newer one has replaced cannot touch its status.
struct InputTargets {
  std::shared_ptr<SharedRing> ring;
  std::shared_ptr<SharedStatus> status;
  bool is_priority = false;
  std::string_view label;
  Flag reconnect;
  Flag stop;
};

struct OutputTargets {
  std::shared_ptr<SharedRing> priority;
  std::shared_ptr<SharedRing> fallback;
  std::shared_ptr<SharedMixerState> mixer;
  std::shared_ptr<const LiveConfig> config;
  std::shared_ptr<SharedStatus> status;
  Flag reconnect;
  Flag stop;
};

// A playing capture stream on the device named `device_id`, or null.
StreamPtr open_input_stream(Host& host, std::string_view device_id, const InputTargets& targets);
// A playing render stream on the device named `device_id`, or null.
StreamPtr open_output_stream(Host& host, std::string_view device_id, const OutputTargets& targets);

// The error callback of a running stream: logs and asks the engine thread to reopen.
void on_stream_error(std::string_view label, std::atomic<bool>& reconnect,
                     const std::string& error);

}  // namespace voxhaven::audio
