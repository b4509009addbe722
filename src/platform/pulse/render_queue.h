#pragma once
// How many blocks a render stream keeps queued at the server, by the remedy of the
// server's own loopback: start at the floor, one block more after each underrun, one
// block less after a clean stretch, never below the floor nor above the ceiling. A
// short queue is short latency; the queue grows only where this machine shows it is
// too short, and a passing hiccup does not cost latency for good.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace voxhaven::audio::pulse {

class RenderQueueTarget {
 public:
  using Clock = std::chrono::steady_clock;

  RenderQueueTarget(std::uint32_t floor, std::uint32_t ceiling, Clock::duration clean_stretch,
                    Clock::time_point now)
      : floor_(std::max<std::uint32_t>(floor, 1)),
        ceiling_(std::max(ceiling, floor_)),
        blocks_(floor_),
        stretch_(clean_stretch),
        since_(now) {}

  std::uint32_t blocks() const { return blocks_; }
  std::uint32_t ceiling() const { return ceiling_; }

  // An underrun: one block more. True when the target changed.
  bool underrun(Clock::time_point now) {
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
  Clock::time_point since_;
};

}  // namespace voxhaven::audio::pulse
