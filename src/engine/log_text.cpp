/*
 * Builds log sentences from plain values, leaving out the parts that are unknown;
 * `output_connected_text` gets its buffer wording from `buffer_words`.
 */
#include "engine/log_text.h"

#include <fmt/format.h>

namespace voxhaven::audio {

std::string buffer_words(const BufferSize& size, std::uint32_t sample_rate) {
  if (!size.fixed_frames) return "the device's default size";
  const std::uint32_t frames = *size.fixed_frames;
  std::string text = fmt::format("{} frame{}", frames, frames == 1 ? "" : "s");
  // Without a rate there is no duration to give, and the division below would be by zero.
  if (sample_rate == 0) return text;
  // Tenths of a millisecond, rounded; a whole number is written without ".0".
  const std::uint64_t tenths =
      (std::uint64_t{frames} * 10000 + sample_rate / 2) / std::uint64_t{sample_rate};
  // 120 frames at 48000 Hz give 25 tenths, written "2.5 ms"; 480 frames give 100, written "10 ms".
  // The 64-bit product keeps large frame counts from overflowing.
  if (tenths % 10 == 0) return fmt::format("{} ({} ms)", text, tenths / 10);
  return fmt::format("{} ({}.{} ms)", text, tenths / 10, tenths % 10);
}

std::string output_connected_text(std::uint32_t sample_rate, std::uint16_t channels,
                                  const BufferSize& size) {
  return fmt::format("Output: connected at {} Hz, {} channel{}, buffer of {}", sample_rate,
                     channels, channels == 1 ? "" : "s", buffer_words(size, sample_rate));
}

std::string audio_layer_text(AudioLayer layer, std::string_view server_name,
                             std::string_view server_version) {
  const std::string_view kind =
      layer == AudioLayer::NativePipeWire ? "native PipeWire" : "PulseAudio";
  // An empty name decides alone: a version passed with it is not shown.
  if (server_name.empty()) {
    return fmt::format("Audio layer: {} (no sound server answered yet)", kind);
  }
  if (server_version.empty()) {
    return fmt::format("Audio layer: {} (server \"{}\")", kind, server_name);
  }
  return fmt::format("Audio layer: {} (server \"{}\", version {})", kind, server_name,
                     server_version);
}

}  // namespace voxhaven::audio
