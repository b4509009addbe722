/*
 * Finds out which sound server is running and builds the device host that fits it. The PulseAudio
 * side is asked first, and the PipeWire socket only when that answer leaves the choice open. The
 * chosen server is then asked for its name and version, which serve the log line alone: without an
 * answer the host is still made.
 */
#include "program/host_choice.h"

#include "base/logging.h"
#include "engine/log_text.h"
#include "platform/pipewire/pipewire_host.h"
#include "platform/pulse/pulse_host.h"

namespace voxhaven::audio {

SoundServer detect_sound_server(std::chrono::milliseconds timeout) {
  auto pulse_name = pulse_server_name(timeout);
  const bool pulse_on_pipewire = pulse_name && pulse_name->find("PipeWire") != std::string::npos;
  // A server that does not name PipeWire settles the choice, even if a PipeWire server is running
  // beside it.
  if (pulse_name && !pulse_on_pipewire) return SoundServer::PulseAudio;
  return pipewire_server_answers(timeout) ? SoundServer::PipeWire : SoundServer::PulseAudio;
}

std::shared_ptr<Host> make_host() {
  constexpr std::chrono::milliseconds kAsk{1000};
  auto log = logging::logger(logging::kEngine);
  if (detect_sound_server(kAsk) == SoundServer::PipeWire) {
    auto server = pipewire_server_info(kAsk);
    log->info("{}", audio_layer_text(AudioLayer::NativePipeWire, server ? server->name : "",
                                     server ? server->version : ""));
    return make_pipewire_host();
  }
  auto server = pulse_server_info(kAsk);
  log->info("{}", audio_layer_text(AudioLayer::PulseAudio, server ? server->name : "",
                                   server ? server->version : ""));
  return make_pulse_host();
}

}  // namespace voxhaven::audio
