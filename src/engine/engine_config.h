#pragma once
// The engine's fourteen parameters, and the one live copy that the engine thread and
// the output callback read while the engine runs.

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace voxhaven::audio {

// Plain value; nothing checks ranges here. The mixer applies the bounds each time it
// uses a value and never writes them back.
struct EngineConfig {
  std::string priority_input_id;
  std::string secondary_input_id;
  std::string output_id;
  float threshold = 0.02f;
  std::uint64_t hold_ms = 150;
  std::uint64_t crossfade_ms = 5;
  float output_gain = 1.0f;
  bool exclusive = true;
  float priority_volume = 1.0f;
  float secondary_volume = 1.0f;
  float output_volume = 1.0f;
  float priority_boost_db = 0.0f;
  float secondary_boost_db = 0.0f;
  float output_boost_db = 0.0f;

  bool operator==(const EngineConfig&) const = default;
};

// The numeric fields the mixer reads once per block: copying them needs no allocation,
// so the output callback never copies the device-name texts.
struct MixParams {
  float threshold = 0.02f;
  std::uint64_t hold_ms = 150;
  std::uint64_t crossfade_ms = 5;
  float output_gain = 1.0f;
  float priority_volume = 1.0f;
  float secondary_volume = 1.0f;
  float output_volume = 1.0f;
  float priority_boost_db = 0.0f;
  float secondary_boost_db = 0.0f;
  float output_boost_db = 0.0f;
};

// The live parameters: replaced whole under the write lock, copied out under the read
// lock; no field is ever changed in place.
class LiveConfig {
 public:
  LiveConfig() = default;
  explicit LiveConfig(EngineConfig initial) : config_(std::move(initial)) {}

  EngineConfig copy() const {
    std::shared_lock lock(mutex_);
    return config_;
  }

  MixParams mix_params() const {
    std::shared_lock lock(mutex_);
    return {config_.threshold,      config_.hold_ms,           config_.crossfade_ms,
            config_.output_gain,    config_.priority_volume,   config_.secondary_volume,
            config_.output_volume,  config_.priority_boost_db, config_.secondary_boost_db,
            config_.output_boost_db};
  }

  void replace(const EngineConfig& config) {
    std::unique_lock lock(mutex_);
    config_ = config;
  }

 private:
  mutable std::shared_mutex mutex_;
  EngineConfig config_;
};

}  // namespace voxhaven::audio
