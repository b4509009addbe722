#pragma once
// Which device layer serves the sound server this process reaches: the native PipeWire
// host where that server is PipeWire, the PulseAudio host otherwise.

#include <chrono>
#include <memory>

#include "engine/host.h"

namespace voxhaven::audio {

enum class SoundServer { PulseAudio, PipeWire };

// PipeWire when the PulseAudio server that libpulse reaches calls itself PipeWire's
// (pipewire-pulse) and a PipeWire server answers on its native socket, or when no
// PulseAudio server answers but a PipeWire server does; PulseAudio otherwise (also when
// nothing answers: the PulseAudio host then serves whichever server comes up later).
SoundServer detect_sound_server(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));

// The host for the detected server, with the layer's default options. Logs at INFO the
// layer in use and the server's name and version.
std::shared_ptr<Host> make_host();

}  // namespace voxhaven::audio
