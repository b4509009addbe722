/*
 * Fills each output block from the two microphone rings. A block passes through fixed steps: copy
 * the live parameters, drain the rings, run the gate on the priority level, glide the mix towards
 * 1 (priority) or 0 (fallback), apply the gains and publish the results in the status. Envelope,
 * gate and mix live in the mixer state and carry over from block to block, so a fade can span
 * several blocks. The parameter, ring and mixer locks are taken one after another, with only the
 * two ring locks held together. Integer output is mixed as float first and then converted.
 */
#include "engine/mixer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace voxhaven::audio {

namespace {

constexpr auto relaxed = std::memory_order_relaxed;

// fmin/fmax rather than comparisons: a NaN parameter lands on a bound.
float clamp_between(float value, float low, float high) {
  return std::fmin(std::fmax(value, low), high);
}

// Converts decibels to a linear factor: 0 gives 1, 20 gives 10, 24 about 15.85. Negative values
// count as 0, so a boost cannot attenuate.
float boost_gain(float db) { return std::pow(10.0f, clamp_between(db, 0.0f, 24.0f) / 20.0f); }

float move_towards(float mix, float target, float delta) {
  float moved = mix;
  if (target > mix) {
    moved = std::min(target, mix + delta);
  } else if (mix > target) {
    moved = std::max(target, mix - delta);
  }
  // A NaN mix fails both comparisons and would otherwise persist from block to block; it jumps to
  // the target instead.
  return std::isnan(moved) ? target : moved;
}

// A NaN (an infinite or NaN capture sample times a zero factor) becomes silence, so
// every output sample lies in [-1, 1].
float bound_output(float y) { return y == y ? std::clamp(y, -1.0f, 1.0f) : 0.0f; }

// Linear factors, constant for one block; gain changes therefore take effect at block borders.
struct FrameGains {
  float priority;
  float fallback;
  float output;
};

// The frame loop, instantiated per connection pair and channel layout so that none of
// those choices is made per frame. Returns the sum of the squared output samples.
template <bool kPriority, bool kFallback, std::size_t kChannels>
double mix_frames(std::span<float> block, std::size_t channels, const float* p_in,
                  const float* s_in, FrameGains g, float& mix, float target, float delta) {
  const std::size_t frames = block.size() / channels;
  // `kChannels` 0 stands for a channel count known only at run time; 1 and 2 fix the stride at
  // compile time.
  const std::size_t stride = kChannels == 0 ? channels : kChannels;
  float* out = block.data();
  double sum = 0.0;
  float m_now = mix;
  for (std::size_t i = 0; i < frames; ++i) {
    // A disconnected side is not read at all and counts as silence.
    const float p = kPriority ? p_in[i] * g.priority : 0.0f;
    const float s = kFallback ? s_in[i] * g.fallback : 0.0f;
    if (m_now != target) m_now = move_towards(m_now, target, delta);
    // Without the priority microphone the fallback plays in full at once, while `m_now` still
    // glides on for the next block. A missing fallback gets no such shortcut: the priority signal
    // stays scaled by the mix and is silent once that reaches 0.
    const float m = kPriority ? m_now : 0.0f;
    // With s = 0.2, p = 0.6, m = 0.25 and an output gain of 1, the sample is 0.15 + 0.15 = 0.30.
    const float y = bound_output((s * (1.0f - m) + p * m) * g.output);
    float* frame = out + i * stride;
    if constexpr (kChannels == 0) {
      std::fill_n(frame, channels, y);
    } else {
      for (std::size_t c = 0; c < kChannels; ++c) frame[c] = y;
    }
    // Counted once per frame, since all channels carry the same value; the caller accordingly
    // divides by frames, not samples.
    const double wide = y;
    sum += wide * wide;
  }
  // Handed back so that the next block continues the fade where this one ended.
  mix = m_now;
  return sum;
}

template <bool kPriority, bool kFallback>
double mix_frames_for(std::span<float> block, std::size_t channels, const float* p_in,
                      const float* s_in, FrameGains g, float& mix, float target, float delta) {
  switch (channels) {
    case 1: return mix_frames<kPriority, kFallback, 1>(block, 1, p_in, s_in, g, mix, target, delta);
    case 2: return mix_frames<kPriority, kFallback, 2>(block, 2, p_in, s_in, g, mix, target, delta);
    default:
      return mix_frames<kPriority, kFallback, 0>(block, channels, p_in, s_in, g, mix, target,
                                                 delta);
  }
}

double mix_all_frames(bool priority, bool fallback, std::span<float> block, std::size_t channels,
                      const float* p_in, const float* s_in, FrameGains g, float& mix, float target,
                      float delta) {
  if (priority && fallback) {
    return mix_frames_for<true, true>(block, channels, p_in, s_in, g, mix, target, delta);
  }
  if (priority) {
    return mix_frames_for<true, false>(block, channels, p_in, s_in, g, mix, target, delta);
  }
  if (fallback) {
    return mix_frames_for<false, true>(block, channels, p_in, s_in, g, mix, target, delta);
  }
  return mix_frames_for<false, false>(block, channels, p_in, s_in, g, mix, target, delta);
}

struct Taken {
  std::size_t priority = 0;  // samples drained from each ring
  std::size_t fallback = 0;
  std::size_t trimmed = 0;  // samples dropped from both rings by the trim
};

// Takes the next `frames` samples of each ring into the scratch lists, after trimming
// each ring to two blocks; missing samples stay 0.0. Lock order: priority, fallback.
Taken take_inputs(SharedRing& priority, SharedRing& fallback, std::size_t frames,
                  MixScratch& scratch) {
  // The lists only grow, so a steady block size allocates nothing.
  if (scratch.priority.size() < frames) scratch.priority.resize(frames);
  if (scratch.fallback.size() < frames) scratch.fallback.resize(frames);
  const std::span<float> p = std::span<float>(scratch.priority).first(frames);
  const std::span<float> s = std::span<float>(scratch.fallback).first(frames);
  Taken taken;
  {
    std::lock_guard p_lock(priority.mutex);
    std::lock_guard s_lock(fallback.mutex);
    // Both locks are held from this count to the second one, so no push can distort the
    // difference. With 480 frames and rings holding 1100 and 700, the first is cut to 960 and 140
    // samples count as trimmed.
    const std::size_t held = priority.ring.count() + fallback.ring.count();
    priority.ring.trim(2 * frames);
    fallback.ring.trim(2 * frames);
    taken.trimmed = held - priority.ring.count() - fallback.ring.count();
    taken.priority = priority.ring.drain(p);
    taken.fallback = fallback.ring.drain(s);
  }
  // The scratch lists still hold the previous block's samples; without the fill a short ring would
  // replay them.
  std::fill(p.begin() + static_cast<std::ptrdiff_t>(taken.priority), p.end(), 0.0f);
  std::fill(s.begin() + static_cast<std::ptrdiff_t>(taken.fallback), s.end(), 0.0f);
  return taken;
}

}  // namespace

MixerState make_mixer_state(const EngineConfig& start, Clock::time_point now) {
  MixerState state;
  // Further back than the longest hold of 5000 ms, so no hold can be running at the start.
  state.last_open = now - std::chrono::seconds(10);
  // Hold and threshold are unbounded here; each block overwrites them with bounded values before
  // the gate runs.
  state.hold_ms = start.hold_ms;
  state.threshold = start.threshold;
  return state;
}

MixBounds apply_bounds(const MixParams& params, float sample_rate) {
  MixBounds b;
  b.hold_ms = std::min<std::uint64_t>(params.hold_ms, 5000);
  // 5 ms at 48000 Hz are 240 frames.
  b.crossfade_frames = static_cast<float>(params.crossfade_ms) / 1000.0f * sample_rate;
  b.threshold = clamp_between(params.threshold, 0.0005f, 0.5f);
  const float output_gain = clamp_between(params.output_gain, 0.0f, 2.0f);
  const float priority_volume = clamp_between(params.priority_volume, 0.0f, 2.0f);
  const float secondary_volume = clamp_between(params.secondary_volume, 0.0f, 2.0f);
  const float output_volume = clamp_between(params.output_volume, 0.0f, 2.0f);
  // The bounds apply to each factor, not to the product: volume 2 with 24 dB gives about 31.7.
  // `bound_output` limits the samples that result.
  b.priority_gain = priority_volume * boost_gain(params.priority_boost_db);
  b.fallback_gain = secondary_volume * boost_gain(params.secondary_boost_db);
  b.output_gain = output_gain * (output_volume * boost_gain(params.output_boost_db));
  return b;
}

// Smooths the level with a fast rise and a slow fall, one step per block, so its speed depends on
// the block length. With attack 0.35, release 0.08 and threshold 0.02, a level of 0.1 lifts the
// envelope from 0 to 0.035 and opens the gate at once; in silence it falls below 0.02 on the
// seventh block, and only then does the hold count.
bool run_gate(MixerState& state, float priority_level, Clock::time_point now) {
  float k = priority_level > state.envelope ? state.attack : state.release;
  k = std::min(1.0f, std::max(0.01f, k));
  state.envelope = k * (priority_level - state.envelope) + state.envelope;
  if (state.envelope >= state.threshold) {
    state.gate_open = true;
    // Renewed by every block at or above the threshold, so the hold runs from the last such block.
    state.last_open = now;
    return true;
  }
  if (!state.gate_open) return false;
  if (now - state.last_open > std::chrono::milliseconds(state.hold_ms)) {
    state.gate_open = false;
    return false;
  }
  return true;
}

// Only names the source for the status; the audio does not depend on it. Priority stays named
// during its fade-out until the mix falls to 0.55. With both connected, the gate closed, a mix of
// 0.5 and a fallback level of 0.0008 or less, the answer is `Silence`; below 0.45 it is
// `Secondary` even when quiet.
ActiveSource decide_active_source(bool priority_connected, bool fallback_connected, bool gate,
                                  float mix, float fallback_level) {
  if (priority_connected) {
    if (gate || mix > 0.55f) return ActiveSource::Priority;
  }
  if (!fallback_connected) return ActiveSource::Silence;
  if (fallback_level > 0.0008f) return ActiveSource::Secondary;
  if (!priority_connected) return ActiveSource::Secondary;
  if (mix < 0.45f) return ActiveSource::Secondary;
  return ActiveSource::Silence;
}

void mix_output_block(std::span<float> block, std::uint16_t channels, SharedRing& priority,
                      SharedRing& fallback, SharedMixerState& mixer, const LiveConfig& config,
                      SharedStatus& status, Clock::time_point now, MixScratch& scratch) {
  // A channel count of 0 is treated as 1, which keeps the divisions valid.
  const std::size_t c = std::max<std::size_t>(channels, 1);
  // Less than one frame leaves the block and all state untouched, and ensures `frames` is at least
  // 1 for the level below.
  if (block.size() < c) return;
  const std::size_t frames = block.size() / c;
  const MixParams params = config.mix_params();
  const Taken taken = take_inputs(priority, fallback, frames, scratch);

  std::lock_guard lock(mixer.mutex);
  MixerState& state = mixer.state;
  const MixBounds b = apply_bounds(params, state.sample_rate);
  state.hold_ms = b.hold_ms;
  state.attack = 0.35f;
  state.release = 0.08f;
  state.threshold = b.threshold;

  const bool p_connected = status.priority_connected.load(relaxed);
  const bool s_connected = status.secondary_connected.load(relaxed);
  const float s_level = s_connected ? status.secondary_level.load(relaxed) : 0.0f;
  // A block counts once even when both rings ran short; a disconnected microphone is not counted.
  if ((p_connected && taken.priority < frames) || (s_connected && taken.fallback < frames)) {
    status.padded_blocks.fetch_add(1, relaxed);
  }
  if (taken.trimmed > 0) status.trimmed_frames.fetch_add(taken.trimmed, relaxed);
  // While the priority microphone is disconnected the gate does not run, so its envelope and open
  // time stay frozen.
  const bool gate = p_connected && run_gate(state, status.priority_level.load(relaxed), now);
  const float target = gate ? 1.0f : 0.0f;
  // The mix step per frame: 1/240 for a 240-frame crossfade. A crossfade of 0 gives 1, a full
  // switch within one frame.
  const float delta = 1.0f / std::max(b.crossfade_frames, 1.0f);

  const double sum =
      mix_all_frames(p_connected, s_connected, block.first(frames * c), c, scratch.priority.data(),
                     scratch.fallback.data(), {b.priority_gain, b.fallback_gain, b.output_gain},
                     state.mix, target, delta);

  const auto level = static_cast<float>(std::sqrt(sum / static_cast<double>(frames)));
  status.output_level.store(std::min(level, 1.5f), relaxed);
  status.priority_gate.store(gate, relaxed);
  status.set_active_source(
      decide_active_source(p_connected, s_connected, gate, state.mix, s_level));
  status.frames_processed.fetch_add(frames, relaxed);
}

std::int16_t to_i16_sample(float sample) {
  // Tested first, because the `fmax` below would turn a NaN into -1, a full-scale sample.
  if (std::isnan(sample)) return 0;
  const float v = std::fmin(1.0f, std::fmax(-1.0f, sample)) * 32767.0f;
  // The cast drops the fraction: 0.5 becomes 16383. Full scale is symmetric, 32767 and -32767.
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

OutputCallback::OutputCallback(std::shared_ptr<SharedRing> priority,
                               std::shared_ptr<SharedRing> fallback,
                               std::shared_ptr<SharedMixerState> mixer,
                               std::shared_ptr<const LiveConfig> config,
                               std::shared_ptr<SharedStatus> status, std::uint16_t channels)
    : priority_(std::move(priority)),
      fallback_(std::move(fallback)),
      mixer_(std::move(mixer)),
      config_(std::move(config)),
      status_(std::move(status)),
      channels_(channels) {}

void OutputCallback::operator()(OutputBlock block) {
  // Read once, so the gate judges the whole block by a single time.
  const Clock::time_point now = Clock::now();
  std::visit([this, now](auto samples) { on_output_data(samples, now); }, block);
}

void OutputCallback::on_output_data(std::span<float> block, Clock::time_point now) {
  mix_output_block(block, channels_, *priority_, *fallback_, *mixer_, *config_, *status_, now,
                   scratch_);
}

void OutputCallback::on_output_data(std::span<std::int16_t> block, Clock::time_point now) {
  if (i16_block_.size() < block.size()) i16_block_.resize(block.size());
  const std::span<float> floats = std::span<float>(i16_block_).first(block.size());
  // The mixer leaves an incomplete frame unwritten; zeros make it silence instead of samples from
  // an earlier block.
  std::fill(floats.begin(), floats.end(), 0.0f);
  on_output_data(floats, now);
  std::transform(floats.begin(), floats.end(), block.begin(), to_i16_sample);
}

}  // namespace voxhaven::audio
