#include "program/host_choice.h"

#include "platform/pipewire/pipewire_host.h"
#include "platform/pulse/pulse_host.h"

namespace voxhaven::audio {

SoundServer detect_sound_server(std::chrono::milliseconds timeout) {
  auto pulse_name = pulse_server_name(timeout);
  const bool pulse_on_pipewire = pulse_name && pulse_name->find("PipeWire") != std::string::npos;
  if (pulse_name && !pulse_on_pipewire) return SoundServer::PulseAudio;
  return pipewire_server_answers(timeout) ? SoundServer::PipeWire : SoundServer::PulseAudio;
}

std::shared_ptr<Host> make_host() {
  if (detect_sound_server() == SoundServer::PipeWire) return make_pipewire_host();
  return make_pulse_host();
}

}  // namespace voxhaven::audio
