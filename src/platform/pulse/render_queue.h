#pragma once
// How many blocks a render stream keeps queued at the server, by the remedy of the
// server's own loopback: start at the floor, one block more after each underrun, one
// block less after a clean stretch, never below the floor nor above the ceiling. A
// short queue is short latency; the queue grows only where this machine shows it is
// too short, and a passing hiccup does not cost latency for good. Underruns in the
// first moments of play leave it as it is: the captures open after the render stream
// and are not yet flowing, a gap of the start and not this machine's jitter.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace voxhaven::audio::pulse {

class RenderQueueTarget {
 public:
  using Clock = std::chrono::steady_clock;

  RenderQueueTarget(std::uint32_t floor, std::uint32_t ceiling, Clock::duration clean_stretch,
                    Clock::duration start_grace, Clock::time_point now)
      : floor_(std::max<std::uint32_t>(floor, 1)),
        ceiling_(std::max(ceiling, floor_)),
        blocks_(floor_),
        stretch_(clean_stretch),
        grace_(start_grace),
        since_(now) {}

  std::uint32_t blocks() const { return blocks_; }
  std::uint32_t ceiling() const { return ceiling_; }

  // The stream starts playing.
  void start(Clock::time_point now) { grace_until_ = now + grace_; }

  // An underrun: one block more, except in the start's grace. True when the target changed.
  bool underrun(Clock::time_point now) {
    if (now < grace_until_) return false;
    since_ = now;
    if (blocks_ >= ceiling_) return false;
    ++blocks_;
    return true;
  }

  // Called on every render request: after a whole clean stretch above the floor, one
  // block less, and the next stretch starts. True when the target changed.
  bool tick(Clock::time_point now) {
    if (blocks_ <= floor_ || now - since_ < stretch_) return false;
    since_ = now;
    --blocks_;
    return true;
  }

 private:
  std::uint32_t floor_;
  std::uint32_t ceiling_;
  std::uint32_t blocks_;
  Clock::duration stretch_;
  Clock::duration grace_;
  Clock::time_point since_;
  Clock::time_point grace_until_{};
};

}  // namespace voxhaven::audio::pulse
