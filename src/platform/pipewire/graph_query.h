#pragma once
// One look at the PipeWire graph, taken on a short-lived connection: the registry's
// nodes and ports, the default devices and the clock's rate and quantum limits.

#include <chrono>
#include <cstdint>
#include <string>

#include "engine/host.h"
#include "platform/pipewire/graph_picture.h"

namespace voxhaven::audio::pw {

struct ClockLimits {
  std::uint32_t rate = 48000;
  std::uint32_t min_quantum = 32;
  std::uint32_t max_quantum = 2048;
};

// The clock limits from the core's properties (default.clock.*); missing values keep
// their defaults.
ClockLimits clock_limits(const spa_dict* core_props);

struct GraphSnapshot {
  GraphPicture picture;
  std::string default_sink;  // node names; empty: none
  std::string default_source;
  ClockLimits clock;
  std::string server_name;  // the core's name ("pipewire-0") and version ("0.3.65")
  std::string server_version;
};

// Connects, reads the registry and the default metadata, disconnects. Never waits
// longer than `timeout`; a missing or silent server is an error.
Result<GraphSnapshot> query_graph(std::chrono::milliseconds timeout);

}  // namespace voxhaven::audio::pw
