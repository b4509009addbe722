#pragma once
// Start-up and stream log lines that name what the program chose, in words and units.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/host.h"

namespace voxhaven::audio {

// "120 frames (2.5 ms)" for a fixed size at `sample_rate`, "the device's default size"
// otherwise.
std::string buffer_words(const BufferSize& size, std::uint32_t sample_rate);

// "Output: connected at 48000 Hz, 2 channels, buffer of 120 frames (2.5 ms)".
std::string output_connected_text(std::uint32_t sample_rate, std::uint16_t channels,
                                  const BufferSize& size);

// The audio layer in use and the sound server behind it.
enum class AudioLayer : std::uint8_t { NativePipeWire, PulseAudio };

// "Audio layer: native PipeWire (server \"pipewire-0\", version 0.3.65)"; an empty name
// (no server answered at start-up) says so.
std::string audio_layer_text(AudioLayer layer, std::string_view server_name,
                             std::string_view server_version);

inline constexpr std::string_view kEngineStoppedText = "Audio engine stopped";

}  // namespace voxhaven::audio
