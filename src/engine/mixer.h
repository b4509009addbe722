#pragma once
// The output side of the engine: the voice gate on the priority microphone and the
// crossfade mixer that fills every block of the virtual output. Runs on the render
// stream's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/active_source.h"
#include "engine/engine_config.h"
#include "engine/host.h"
#include "engine/sample_ring.h"
#include "engine/shared_status.h"

namespace voxhaven::audio {

using Clock = std::chrono::steady_clock;

// Gate and crossfade state of one engine run; it survives the loss and reopening of
// any stream, so the envelope, the gate and the mix position carry over.
struct MixerState {
  Clock::time_point last_open;  // last block whose smoothed level reached the threshold
  std::uint64_t hold_ms = 150;  // in effect; rewritten by every block
  float threshold = 0.02f;      // in effect; rewritten by every block
  float attack = 0.35f;
  float release = 0.08f;
  float envelope = 0.0f;  // smoothed priority level
  bool gate_open = false;
  float mix = 0.0f;              // 0.0 = fallback only, 1.0 = priority only
  float sample_rate = 48000.0f;  // the output stream's rate once it opens
};

// The state an engine run starts with: seeded from the start copy of the parameters,
// all fallback, `last_open` 10 s before `now`.
MixerState make_mixer_state(const EngineConfig& start, Clock::time_point now);

// The mixer state with the mutex that guards it, shared by the engine thread, the
// output-opening code and the output callback.
struct SharedMixerState {
  std::mutex mutex;
  MixerState state;
};

// The parameters as the mixer applies them, bounded for one block.
struct MixBounds {
  std::uint64_t hold_ms = 0;
  float crossfade_frames = 0.0f;
  float threshold = 0.0f;
  float priority_gain = 0.0f;  // volume × boost
  float fallback_gain = 0.0f;
  float output_gain = 0.0f;  // gain × (volume × boost)
};

MixBounds apply_bounds(const MixParams& params, float sample_rate);

// One gate evaluation with the priority level of this block; updates the envelope,
// the gate and `last_open`, and returns the gate flag (the crossfade target is 1.0
// when it is set, 0.0 otherwise). Uses the state's threshold and hold.
bool run_gate(MixerState& state, float priority_level, Clock::time_point now);

// Which input the block carried, from the connections, the gate flag, the mix after
// the block's last frame and the fallback level.
ActiveSource decide_active_source(bool priority_connected, bool fallback_connected, bool gate,
                                  float mix, float fallback_level);

// Reused per-block lists, so that a steady stream allocates nothing.
struct MixScratch {
  std::vector<float> priority;
  std::vector<float> fallback;
};

// Fills one interleaved block from both rings and publishes the output level, the
// gate flag, the active source and the frame count. A block shorter than one frame
// is left untouched and changes nothing.
void mix_output_block(std::span<float> block, std::uint16_t channels, SharedRing& priority,
                      SharedRing& fallback, SharedMixerState& mixer, const LiveConfig& config,
                      SharedStatus& status, Clock::time_point now, MixScratch& scratch);

// A mixed sample as a signed 16-bit sample: 1.0 → 32767, −1.0 → −32767, NaN → 0.
std::int16_t to_i16_sample(float sample);

// The data callback of the render stream. Wrap it into an `OutputDataCallback`.
class OutputCallback {
 public:
  OutputCallback(std::shared_ptr<SharedRing> priority, std::shared_ptr<SharedRing> fallback,
                 std::shared_ptr<SharedMixerState> mixer, std::shared_ptr<const LiveConfig> config,
                 std::shared_ptr<SharedStatus> status, std::uint16_t channels);

  void operator()(OutputBlock block);

  void on_output_data(std::span<float> block, Clock::time_point now);
  void on_output_data(std::span<std::int16_t> block, Clock::time_point now);

 private:
  std::shared_ptr<SharedRing> priority_;
  std::shared_ptr<SharedRing> fallback_;
  std::shared_ptr<SharedMixerState> mixer_;
  std::shared_ptr<const LiveConfig> config_;
  std::shared_ptr<SharedStatus> status_;
  std::uint16_t channels_;
  MixScratch scratch_;
  std::vector<float> i16_block_;
};

}  // namespace voxhaven::audio
