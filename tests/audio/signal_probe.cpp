/*
 * Captured blocks in three sample formats become a bounded mono history that can be measured for
 * level and tones. Each add overload hands its own scaling to add_frames, which mixes and stores
 * under the mutex. A caller copies samples out with recent, then runs tone_power or rms on the
 * copy without holding the lock.
 */
#include "signal_probe.h"

#include <cmath>
#include <numbers>

namespace voxhaven::testing {

double tone_power(std::span<const float> samples, double frequency, double rate) {
  if (samples.empty()) return 0.0;
  double w = 2.0 * std::numbers::pi * frequency / rate;
  double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float x : samples) {
    double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  double n = static_cast<double>(samples.size());
  // For a full-scale sine over 4800 samples, power is about 2400 squared, so this gives 0.5
  // whatever the length.
  return 2.0 * power / (n * n);
}

double rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (float x : samples) sum += double(x) * x;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

template <class T, class Convert>
void SignalProbe::add_frames(std::span<const T> interleaved, Convert convert) {
  std::lock_guard lock(mutex_);
  // Integer division drops an incomplete last frame: 5 stereo samples give 2 frames.
  std::size_t frames = interleaved.size() / channels_;
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels_; ++c) sum += convert(interleaved[f * channels_ + c]);
    mono_.push_back(sum / static_cast<float>(channels_));
  }
  while (mono_.size() > keep_) mono_.pop_front();
  // Counts frames already trimmed from mono_ too, so it can exceed keep_.
  heard_ += frames;
}

void SignalProbe::add(std::span<const float> interleaved) {
  add_frames(interleaved, [](float x) { return x; });
}
void SignalProbe::add(std::span<const std::int16_t> interleaved) {
  add_frames(interleaved, [](std::int16_t x) { return static_cast<float>(x) / 32768.0f; });
}
// Unsigned silence sits at 32768, so 0 maps to -1 and 32768 to 0.
void SignalProbe::add(std::span<const std::uint16_t> interleaved) {
  add_frames(interleaved,
             [](std::uint16_t x) { return (static_cast<float>(x) - 32768.0f) / 32768.0f; });
}

std::vector<float> SignalProbe::recent(std::size_t frames) const {
  std::lock_guard lock(mutex_);
  // Clamping keeps the start iterator from passing the beginning of mono_.
  std::size_t n = std::min(frames, mono_.size());
  return {mono_.end() - static_cast<std::ptrdiff_t>(n), mono_.end()};
}

std::uint64_t SignalProbe::frames_heard() const {
  std::lock_guard lock(mutex_);
  return heard_;
}

}  // namespace voxhaven::testing
