#pragma once
// Measures what a capture stream hears: the level and the strength of given tones in
// the most recent audio, mixed down to mono.

#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace voxhaven::testing {

// Power of `frequency` in `samples` (Goertzel), normalised so that a full-scale sine
// gives about 0.5 and silence 0.
double tone_power(std::span<const float> samples, double frequency, double rate);
double rms(std::span<const float> samples);

class SignalProbe {
 public:
  explicit SignalProbe(std::uint16_t channels, std::size_t keep_frames = 4800)
      : channels_(channels), keep_(keep_frames) {}

  void add(std::span<const float> interleaved);
  void add(std::span<const std::int16_t> interleaved);
  void add(std::span<const std::uint16_t> interleaved);

  // The last `frames` frames (fewer if not yet heard).
  std::vector<float> recent(std::size_t frames) const;
  std::uint64_t frames_heard() const;

 private:
  template <class T, class Convert>
  void add_frames(std::span<const T> interleaved, Convert convert);

  std::uint16_t channels_;
  std::size_t keep_;
  mutable std::mutex mutex_;
  std::deque<float> mono_;
  std::uint64_t heard_ = 0;
};

}  // namespace voxhaven::testing
