#pragma once
// One look at the sound server's endpoints, taken on a short-lived connection.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/host.h"

namespace voxhaven::audio::pulse {

struct Endpoint {
  std::string name;         // the server's name, used to open streams
  std::string description;  // what people see: "Headset Microphone", "CABLE Input"
  bool is_source = false;   // capture endpoint (sources, monitors included)
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
};

struct ServerSnapshot {
  std::string server_name;     // "pulseaudio", "PulseAudio (on PipeWire 0.3.65)"
  std::string server_version;  // "16.1", "15.0.0"
  std::string default_sink;
  std::string default_source;
  std::vector<Endpoint> sinks;    // in the server's order
  std::vector<Endpoint> sources;  // in the server's order
};

// Connects, reads the server info and both endpoint lists, disconnects. Never waits
// longer than `timeout`; a missing or silent server is an error.
Result<ServerSnapshot> query_server(std::chrono::milliseconds timeout);

}  // namespace voxhaven::audio::pulse
