#pragma once
// One microphone's buffer between its capture stream and the output callback: a fixed
// ring of mono samples that loses its oldest samples when it runs full.

#include <array>
#include <cstddef>
#include <mutex>
#include <span>

namespace voxhaven::audio {

// Not thread-safe by itself: every operation is performed with the owning
// `SharedRing::mutex` held.
class SampleRing {
 public:
  // 100 ms of mono samples at 48 kHz.
  static constexpr std::size_t kCapacity = 4800;

  // Stores x; when the ring is full the oldest sample is overwritten.
  void push(float x);
  // The same as pushing each sample in order.
  void push(std::span<const float> samples);
  // Forgets every unread sample (the slots keep their old values).
  void clear();
  // Drops the oldest unread samples until at most `limit` remain.
  void trim(std::size_t limit);
  // Moves up to dest.size() of the oldest samples, in order, to the front of dest and
  // returns how many were moved; the positions behind them keep their values.
  std::size_t drain(std::span<float> dest);

  std::size_t capacity() const { return kCapacity; }
  std::size_t count() const { return count_; }
  std::size_t read_index() const { return read_; }
  std::size_t write_index() const { return write_; }

 private:
  std::array<float, kCapacity> samples_{};
  std::size_t write_ = 0;
  std::size_t read_ = 0;
  std::size_t count_ = 0;
};

// A ring with the mutex that guards it, shared by the engine thread, the ring's input
// callback and the output callback.
struct SharedRing {
  std::mutex mutex;
  SampleRing ring;
};

}  // namespace voxhaven::audio
