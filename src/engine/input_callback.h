#pragma once
// The capture side of the engine: each delivered block becomes 32-bit float mono
// samples, its level is published in the status and the samples go into the
// microphone's ring. Runs on the capture stream's thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/host.h"
#include "engine/sample_ring.h"
#include "engine/shared_status.h"

namespace voxhaven::audio {

// The frames of `block` averaged over their channels; 0 or 1 channels copy the block.
// A trailing incomplete frame is ignored.
std::vector<float> downmix_to_mono(std::span<const float> block, std::uint16_t channels);

// The same into `out`, which must hold at least block.size() samples (it may be `block`
// itself: each mono sample lands at or before the frame it came from). Returns the
// number of mono samples written.
std::size_t downmix_to_mono(std::span<const float> block, std::uint16_t channels,
                            std::span<float> out);

// Root mean square of the samples in 64-bit, capped at 1.5; 0.0 when empty.
float block_level(std::span<const float> mono);

// The data callback of one capture stream. Wrap it into an `InputDataCallback`; the
// scratch buffer grows only when a longer block than ever before arrives, so a steady
// stream allocates nothing.
class InputCallback {
 public:
  InputCallback(std::shared_ptr<SharedStatus> status, std::shared_ptr<SharedRing> ring,
                std::uint16_t channels, bool is_priority);

  void operator()(InputBlock block);

  void on_input_data(std::span<const float> block);
  void on_input_data(std::span<const std::int16_t> block);
  void on_input_data(std::span<const std::uint16_t> block);

 private:
  std::span<float> scratch(std::size_t length);
  void publish(std::span<float> converted);

  std::shared_ptr<SharedStatus> status_;
  std::shared_ptr<SharedRing> ring_;
  std::uint16_t channels_;
  bool is_priority_;
  std::vector<float> scratch_;
};

}  // namespace voxhaven::audio
