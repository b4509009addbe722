/*
 * Opens the microphone and output streams: finds the device, picks a configuration, builds the
 * stream with its callbacks, starts it and only then publishes it as connected. A failure at any
 * step ends in a null stream, with the connection flags, levels and rate left as they were. The
 * callbacks share two flags with the rest of the engine: the stop flag silences them, and the
 * reconnect flag is raised when a stream reports an error. Reopening is left to whoever reads that
 * flag.
 */
#include "engine/streams.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/devices.h"
#include "engine/log_text.h"
#include "engine/input_callback.h"
#include "base/logging.h"

namespace voxhaven::audio {

namespace {

constexpr std::uint32_t kPreferredRate = 48000;
constexpr std::uint32_t kUnreportedBuffer = 256;
constexpr std::uint32_t kMinimumBuffer = 96;

auto engine_log() { return logging::logger(logging::kEngine); }

// Clamps the preferred rate into the range: 8000 to 44100 gives 44100, 96000 to 192000 gives
// 96000, and a range that spans 48000 gives 48000.
std::uint32_t preferred_rate(const SupportedConfigRange& r) {
  if (kPreferredRate < r.min_sample_rate) return r.min_sample_rate;
  if (kPreferredRate > r.max_sample_rate) return r.max_sample_rate;
  return kPreferredRate;
}

std::uint32_t preferred_buffer(const SupportedConfigRange& r) {
  if (!r.buffer_size) return kUnreportedBuffer;
  // Asks for the smallest buffer the device allows, but not below the floor: a minimum of 64
  // becomes 96, a minimum of 480 stays 480.
  return std::max(r.buffer_size->min, kMinimumBuffer);
}

// Unsigned 32-bit on purpose: the weights are chosen so that float beats any buffer
// difference and a buffer frame beats ten channels.
std::uint32_t score(const SupportedConfigRange& r) {
  const std::uint32_t buffer = preferred_buffer(r);
  // The guard stops the unsigned subtraction from wrapping, which would turn a huge buffer into
  // the best score.
  std::uint32_t s = buffer > 1000000u ? 0u : 1000000u - buffer;
  // A stereo F32 range with a 96-frame buffer scores 1000000 - 96 + 20 + 100000 = 1099924.
  s += 10u * r.channels;
  if (r.format == SampleFormat::F32) s += 100000u;
  return s;
}

// Unsigned 16-bit is taken for input only, since `OutputCallback` handles just float and signed
// 16-bit blocks.
bool accepted(SampleFormat format, bool is_input) {
  return format == SampleFormat::F32 || format == SampleFormat::I16 ||
         (is_input && format == SampleFormat::U16);
}

InputDataCallback gated(InputCallback callback, Flag stop) {
  return [callback = std::move(callback), stop = std::move(stop)](InputBlock block) mutable {
    // Once the run is stopped, late blocks are dropped before they can touch the ring or the
    // status.
    if (stop->load()) return;
    callback(block);
  };
}

// After the run's stop the output plays silence until the engine thread closes it.
OutputDataCallback gated(OutputCallback callback, Flag stop) {
  return [callback = std::move(callback), stop = std::move(stop)](OutputBlock block) mutable {
    if (stop->load()) {
      // The block has to be overwritten even when stopped, or the device would play whatever the
      // buffer held. The generic lambda covers each sample type the block can carry.
      std::visit([](auto samples) { std::ranges::fill(samples, 0); }, block);
      return;
    }
    callback(block);
  };
}

ErrorCallback error_callback(std::string label, Flag reconnect) {
  // The lambda owns its label and flag, because an error can arrive long after the opening
  // function has returned.
  return [label = std::move(label), reconnect = std::move(reconnect)](const std::string& error) {
    on_stream_error(label, *reconnect, error);
  };
}

// Starts a built stream; null (and logged) when it cannot play or the run has stopped.
StreamPtr start(StreamPtr stream, std::string_view label, const Flag& stop) {
  if (auto played = stream->play(); !played) {
    engine_log()->warn("{}: play failed ({})", label, played.error());
    return nullptr;
  }
  // Checked after playing, so that a stop that came while the stream was being opened is noticed
  // and the caller does not publish it as connected. This case is not logged.
  if (stop->load()) return nullptr;
  return stream;
}

}  // namespace

Result<ChosenConfig> choose_stream_config(const Device& device, bool is_input,
                                          std::string_view label) {
  std::vector<SupportedConfigRange> ranges;
  // A device that does not offer the wanted direction is not queried for ranges. It falls through
  // to the default configuration, as does one that lists none, whereas a failed listing is
  // returned as an error at once.
  if (is_input ? device.is_input() : device.is_output()) {
    auto listed = is_input ? device.supported_input_configs() : device.supported_output_configs();
    if (!listed) return std::unexpected(fmt::format("{}: enumerate {}", label, listed.error()));
    ranges = std::move(*listed);
  }
  if (ranges.empty()) {
    auto fallback = is_input ? device.default_input_config() : device.default_output_config();
    if (!fallback) return std::unexpected(fmt::format("{}: default {}", label, fallback.error()));
    // There is no range to take a buffer size from here, so the choice is left to the device.
    return ChosenConfig{{fallback->channels, fallback->sample_rate, BufferSize::device_default()},
                        fallback->format};
  }
  const SupportedConfigRange* best = &ranges.front();
  for (const auto& r : ranges) {
    // The strict comparison keeps the earliest range among equal scores, so the device's own order
    // breaks ties.
    if (score(r) > score(*best)) best = &r;
  }
  return ChosenConfig{
      {best->channels, preferred_rate(*best), BufferSize::fixed(preferred_buffer(*best))},
      best->format};
}

// Needs `t.ring->mutex` to be free, since the ring is locked here near the end. An absent device
// is logged at debug level only, while failures of a device that was found are warnings.
StreamPtr open_input_stream(Host& host, std::string_view device_id, const InputTargets& t) {
  auto device = find_input_device(host, device_id);
  if (!device) {
    engine_log()->debug("{}: not available yet ({})", t.label, device.error());
    return nullptr;
  }
  auto chosen = choose_stream_config(**device, true, t.label);
  if (!chosen) {
    engine_log()->warn("{}: config failed ({})", t.label, chosen.error());
    return nullptr;
  }
  if (!accepted(chosen->format, true)) {
    engine_log()->warn("{}: open failed ({}: unsupported sample format {})", t.label, t.label,
                       sample_format_name(chosen->format));
    return nullptr;
  }
  // The callback must get the channel count of the same configuration the stream is built with,
  // because that count tells it how the interleaved samples divide into frames.
  auto built = (*device)->build_input_stream(
      chosen->config, chosen->format,
      gated(InputCallback(t.status, t.ring, chosen->config.channels, t.is_priority), t.stop),
      error_callback(std::string(t.label), t.reconnect));
  if (!built) {
    engine_log()->warn("{}: open failed ({} stream: {})", t.label, t.label, built.error());
    return nullptr;
  }
  StreamPtr stream = start(std::move(*built), t.label, t.stop);
  if (!stream) return nullptr;

  {
    // Drops what an earlier stream left behind, along with anything captured since playing began.
    // It comes before the connected flag is raised, so the microphone is not announced with stale
    // samples still queued. The lock is needed because the new stream's callback may already be
    // running.
    std::lock_guard lock(t.ring->mutex);
    t.ring->ring.clear();
  }
  (t.is_priority ? t.status->priority_connected : t.status->secondary_connected).store(true);
  (t.is_priority ? t.status->priority_level : t.status->secondary_level).store(0.0f);
  engine_log()->info("{}: connected", t.label);
  return stream;
}

StreamPtr open_output_stream(Host& host, std::string_view device_id, const OutputTargets& t) {
  auto device = find_output_device(host, device_id);
  if (!device) {
    engine_log()->debug("Output: not available yet ({})", device.error());
    return nullptr;
  }
  auto chosen = choose_stream_config(**device, false, kOutputLabel);
  if (!chosen) {
    engine_log()->warn("Output: config failed ({})", chosen.error());
    return nullptr;
  }
  if (!accepted(chosen->format, false)) {
    engine_log()->warn("Output: open failed (Output: unsupported sample format {})",
                       sample_format_name(chosen->format));
    return nullptr;
  }
  const StreamConfig& config = chosen->config;
  auto built = (*device)->build_output_stream(
      config, chosen->format,
      gated(OutputCallback(t.priority, t.fallback, t.mixer, t.config, t.status, config.channels),
            t.stop),
      error_callback(std::string(kOutputLabel), t.reconnect));
  if (!built) {
    engine_log()->warn("Output: open failed (Output stream: {})", built.error());
    return nullptr;
  }
  StreamPtr stream = start(std::move(*built), kOutputLabel, t.stop);
  if (!stream) return nullptr;

  t.status->output_connected.store(true);
  t.status->sample_rate.store(config.sample_rate);
  t.status->output_level.store(0.0f);
  {
    // Only the rate is replaced; the envelope, gate and mix position stay, so a reopened output
    // carries on where the last one ended. The callback may already be running and shares this
    // state, hence the lock.
    std::lock_guard lock(t.mixer->mutex);
    t.mixer->state.sample_rate = static_cast<float>(config.sample_rate);
  }
  engine_log()->info(
      "{}", output_connected_text(config.sample_rate, config.channels, config.buffer_size));
  return stream;
}

void on_stream_error(std::string_view label, std::atomic<bool>& reconnect,
                     const std::string& error) {
  engine_log()->warn("{} stream error (will reconnect): {}", label, error);
  // Only raises the flag and leaves the stream alone, as this runs inside the stream's own error
  // callback. Repeated errors before the flag is read merge into one request.
  reconnect.store(true);
}

}  // namespace voxhaven::audio
