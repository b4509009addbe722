#pragma once
// The machine's capture and render endpoints as the window, the tray and the engine
// see them: listed in a fixed order, classified as default and as virtual, and looked
// up by their stored name. Nothing is cached; every call asks the audio layer anew.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/host.h"

namespace voxhaven::audio {

// One endpoint. A device's name is its identifier: `id` is a copy of `name`.
struct DeviceInfo {
  std::string id;
  std::string name;
  bool is_default = false;
  bool is_virtual = false;
  // Present together: the default configuration for the listed direction.
  std::optional<std::uint16_t> max_channels;
  std::optional<std::uint32_t> sample_rate;

  bool operator==(const DeviceInfo&) const = default;
};

// The name with ASCII capitals lower-cased and every other byte unchanged; names are
// ordered and searched by it.
std::string name_key(std::string_view name);

// Capture endpoints, the default first, then by name key.
Result<std::vector<DeviceInfo>> list_input_devices(Host& host);
// Render endpoints, virtual ones first, then the default, then by name key.
Result<std::vector<DeviceInfo>> list_output_devices(Host& host);

std::weak_ordering compare_input_devices(const DeviceInfo& a, const DeviceInfo& b);
std::weak_ordering compare_output_devices(const DeviceInfo& a, const DeviceInfo& b);

// Whether the name looks like a virtual cable, mixer or loopback endpoint.
bool is_virtual_device_name(std::string_view name);

// The device whose name equals `name` byte for byte, the first in the layer's order;
// "" and "default" select the system default. Enumeration errors come back unprefixed.
Result<DevicePtr> find_input_device(Host& host, std::string_view name);
Result<DevicePtr> find_output_device(Host& host, std::string_view name);

// The records whose `is_virtual` is set, in their order.
std::vector<DeviceInfo> filter_virtual_devices(std::vector<DeviceInfo> devices);

}  // namespace voxhaven::audio
