#pragma once
// The engine's live status block, written by the audio callbacks, the engine thread
// and the engine handle, and the plain snapshot that the rest of the program reads.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "engine/active_source.h"

namespace voxhaven::audio {

// Snapshot of the status. Field order is the JSON key order.
struct EngineStatus {
  bool running = false;
  ActiveSource active_source = ActiveSource::Stopped;
  float priority_level = 0.0f;
  float secondary_level = 0.0f;
  float output_level = 0.0f;
  bool priority_gate = false;
  std::optional<std::string> error;
  std::optional<std::string> warning;
  bool priority_connected = false;
  bool secondary_connected = false;
  bool output_connected = false;
  std::optional<std::uint32_t> sample_rate;
  std::uint64_t frames_processed = 0;

  bool operator==(const EngineStatus&) const = default;
};

// Levels, flags, the rate and the frame count are single atomics read and written
// without ordering; the three texts/enums sit behind their own short mutexes, and no
// other lock is ever taken while one of those is held.
class SharedStatus {
 public:
  std::atomic<float> priority_level{0.0f};
  std::atomic<float> secondary_level{0.0f};
  std::atomic<float> output_level{0.0f};
  std::atomic<std::uint64_t> frames_processed{0};
  std::atomic<std::uint32_t> sample_rate{0};  // 0: none
  std::atomic<bool> priority_gate{false};
  std::atomic<bool> priority_connected{false};
  std::atomic<bool> secondary_connected{false};
  std::atomic<bool> output_connected{false};
  // Glitches of the rings since the program started, for tests and benchmarks (not part
  // of the snapshot): output blocks for which a connected microphone's ring held fewer
  // samples than the block needed (the rest was padded with silence), and samples
  // dropped by trimming a ring to two blocks.
  std::atomic<std::uint64_t> padded_blocks{0};
  std::atomic<std::uint64_t> trimmed_frames{0};

  std::optional<std::string> error() const;
  void set_error(std::optional<std::string> error);
  std::optional<std::string> warning() const;
  void set_warning(std::optional<std::string> warning);
  ActiveSource active_source() const;
  void set_active_source(ActiveSource source);

  // Stopped: source "stopped", levels 0, gate closed, nothing connected, no warning.
  // The sample rate and the error are left as they are.
  void reset_to_stopped();

  // The status as `Engine::status` reports it, given the handle's running flag.
  EngineStatus snapshot(bool running) const;

 private:
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;
  mutable std::mutex warning_mutex_;
  std::optional<std::string> warning_;
  mutable std::mutex active_source_mutex_;
  ActiveSource active_source_ = ActiveSource::Stopped;
};

}  // namespace voxhaven::audio
