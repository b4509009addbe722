#pragma once
// How many blocks a render stream keeps queued at the server, by the remedy of the
// server's own loopback: start at the floor, one block more once more than
// `tolerated` underruns have come since the last change, one block less after a clean
// stretch, never below the floor nor above the ceiling. A short queue is short latency;
// the queue grows only where this machine shows it is too short, and a passing hiccup
// (a stall of the sound server that no queue of a few blocks would have bridged) does
// not cost latency for good.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace voxhaven::audio::pulse {

class RenderQueueTarget {
 public:
  using Clock = std::chrono::steady_clock;

  RenderQueueTarget(std::uint32_t floor, std::uint32_t ceiling, Clock::duration clean_stretch,
                    Clock::time_point now, std::uint32_t tolerated = 0)
      : floor_(std::max<std::uint32_t>(floor, 1)),
        ceiling_(std::max(ceiling, floor_)),
        blocks_(floor_),
        tolerated_(tolerated),
        stretch_(clean_stretch),
        since_(now) {}

  std::uint32_t blocks() const { return blocks_; }
  std::uint32_t ceiling() const { return ceiling_; }

  // An underrun: one block more when it is one too many. True when the target changed.
  bool underrun(Clock::time_point now) {
    since_ = now;
    if (++underruns_ <= tolerated_ || blocks_ >= ceiling_) return false;
    underruns_ = 0;
    ++blocks_;
    return true;
  }

  // Called on every render request: after a whole clean stretch, the underruns counted
  // so far are forgotten and, above the floor, one block less; the next stretch
  // starts. True when the target changed.
  bool tick(Clock::time_point now) {
    if (now - since_ < stretch_) return false;
    underruns_ = 0;
    if (blocks_ <= floor_) return false;
    since_ = now;
    --blocks_;
    return true;
  }

 private:
  std::uint32_t floor_;
  std::uint32_t ceiling_;
  std::uint32_t blocks_;
  std::uint32_t tolerated_;
  std::uint32_t underruns_ = 0;  // since the last change or clean stretch
  Clock::duration stretch_;
  Clock::time_point since_;
};

}  // namespace voxhaven::audio::pulse
