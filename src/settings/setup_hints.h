#pragma once
// The advice the window shows about the virtual output device.

#include <string>
#include <vector>

#include "engine/devices.h"

namespace voxhaven {

// Field order is the JSON key order.
struct SetupHints {
  bool has_virtual_output = false;
  std::vector<audio::DeviceInfo> virtual_outputs;  // in the output list's order
  std::string tip;

  bool operator==(const SetupHints&) const = default;
};

}  // namespace voxhaven
