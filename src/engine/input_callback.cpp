/*
 * Turns captured blocks into mono samples for the mixer. The call operator picks the overload for
 * the block's sample type, which converts into the scratch buffer; `publish` then downmixes in
 * place, stores the level and pushes the samples into the ring. The output side reads both from
 * its own thread.
 */
#include "engine/input_callback.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace voxhaven::audio {

std::size_t downmix_to_mono(std::span<const float> block, std::uint16_t channels,
                            std::span<float> out) {
  if (channels <= 1) {
    // In-place use skips the copy, since `std::copy` must not be given a destination inside its
    // source range.
    if (out.data() != block.data()) std::copy(block.begin(), block.end(), out.begin());
    return block.size();
  }
  // Integer division drops the incomplete frame: 7 stereo samples give 3 frames.
  const std::size_t frames = block.size() / channels;
  const float divisor = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = block.data() + f * channels;
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
    // Written only after the whole frame is summed, which in-place use needs: frame 0 overwrites
    // its own first sample.
    out[f] = sum / divisor;
  }
  return frames;
}

std::vector<float> downmix_to_mono(std::span<const float> block, std::uint16_t channels) {
  std::vector<float> out(block.size());
  // Only ever shrinks; the full size was needed for the mono case.
  out.resize(downmix_to_mono(block, channels, out));
  return out;
}

float block_level(std::span<const float> mono) {
  if (mono.empty()) return 0.0f;
  double sum = 0.0;
  for (const float x : mono) {
    const double wide = x;
    sum += wide * wide;
  }
  const auto level = static_cast<float>(std::sqrt(sum / static_cast<double>(mono.size())));
  // fmin keeps a level of NaN samples bounded instead of passing it to the gate.
  return std::fmin(level, 1.5f);
}

InputCallback::InputCallback(std::shared_ptr<SharedStatus> status, std::shared_ptr<SharedRing> ring,
                             std::uint16_t channels, bool is_priority)
    : status_(std::move(status)),
      ring_(std::move(ring)),
      channels_(channels),
      is_priority_(is_priority) {}

void InputCallback::operator()(InputBlock block) {
  std::visit([this](auto samples) { on_input_data(samples); }, block);
}

void InputCallback::on_input_data(std::span<const float> block) {
  const std::span<float> converted = scratch(block.size());
  std::copy(block.begin(), block.end(), converted.begin());
  publish(converted);
}

void InputCallback::on_input_data(std::span<const std::int16_t> block) {
  const std::span<float> converted = scratch(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    // 32767 becomes 1.0, while -32768 lands just below -1.0.
    converted[i] = static_cast<float>(block[i]) / 32767.0f;
  }
  publish(converted);
}

void InputCallback::on_input_data(std::span<const std::uint16_t> block) {
  const std::span<float> converted = scratch(block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    // Maps 0 to -1.0 and 65535 to 1.0.
    converted[i] = static_cast<float>(block[i]) / 65535.0f * 2.0f - 1.0f;
  }
  publish(converted);
}

std::span<float> InputCallback::scratch(std::size_t length) {
  // Growing may move the storage, so a span from an earlier call must not be used after this.
  if (scratch_.size() < length) scratch_.resize(length);
  return std::span<float>(scratch_).first(length);
}

void InputCallback::publish(std::span<float> converted) {
  const std::span<const float> mono =
      converted.first(downmix_to_mono(converted, channels_, converted));
  // Measured after the downmix, so stereo samples of 0.5 and -0.5 cancel to level 0.
  const float level = block_level(mono);
  auto& field = is_priority_ ? status_->priority_level : status_->secondary_level;
  field.store(level, std::memory_order_relaxed);

  // Locked only for the push, because the output callback waits on the same mutex.
  std::lock_guard lock(ring_->mutex);
  ring_->ring.push(mono);
}

}  // namespace voxhaven::audio
