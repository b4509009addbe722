/*
 * Lists, classifies, orders and looks up audio endpoints through the Host passed in. The public
 * list and find functions pick a Direction, and the shared code beneath uses it to select the host
 * calls and message texts, plus the ordering for a listing. A listing reads the default's name,
 * enumerates, turns each device into a DeviceInfo and sorts the records. A lookup returns the
 * device handle itself.
 */
#include "engine/devices.h"

#include <algorithm>
#include <array>
#include <utility>

namespace voxhaven::audio {

namespace {

enum class Direction { Input, Output };

struct DirectionTexts {
  std::string_view unknown_name;
  std::string_view enumerate_failed;
  std::string_view no_default;
  std::string_view not_found;
};

constexpr DirectionTexts texts(Direction d) {
  if (d == Direction::Input) {
    return {"Unknown Input", "Failed to enumerate input devices: ", "No default input device found",
            "Input device not found: "};
  }
  return {"Unknown Output",
          "Failed to enumerate output devices: ", "No default output device found",
          "Output device not found: "};
}

DevicePtr default_device(Host& host, Direction d) {
  return d == Direction::Input ? host.default_input_device() : host.default_output_device();
}

Result<std::vector<DevicePtr>> enumerate(Host& host, Direction d) {
  return d == Direction::Input ? host.input_devices() : host.output_devices();
}

Result<DefaultConfig> default_config(const Device& device, Direction d) {
  return d == Direction::Input ? device.default_input_config() : device.default_output_config();
}

// No default device, or one whose name cannot be read, gives an empty name rather than an error,
// so the listing still goes ahead.
std::string default_name(Host& host, Direction d) {
  const DevicePtr device = default_device(host, d);
  if (!device) return {};
  return device->name().value_or(std::string());
}

DeviceInfo describe(const Device& device, Direction d, const std::string& default_name) {
  DeviceInfo info;
  info.name = device.name().value_or(std::string(texts(d).unknown_name));
  // A device whose default configuration cannot be read is still listed, with both fields left
  // empty.
  if (const auto config = default_config(device, d)) {
    info.max_channels = config->channels;
    info.sample_rate = config->sample_rate;
  }
  // The placeholder for an unreadable name becomes the id too, but find_device() passes over such
  // a device, so the placeholder does not lead back to it.
  info.id = info.name;
  info.is_default = info.name == default_name;
  info.is_virtual = is_virtual_device_name(info.name);
  return info;
}

Result<std::vector<DeviceInfo>> list_devices(Host& host, Direction d) {
  const std::string default_device_name = default_name(host, d);
  auto devices = enumerate(host, d);
  if (!devices) return std::unexpected(std::string(texts(d).enumerate_failed) + devices.error());

  std::vector<DeviceInfo> list;
  list.reserve(devices->size());
  for (DevicePtr& device : *devices) {
    list.push_back(describe(*device, d, default_device_name));
    // Lets go of this handle once the device is described, instead of holding it until the whole
    // list is done.
    device.reset();
  }
  const auto compare = d == Direction::Input ? compare_input_devices : compare_output_devices;
  // Stable, so records that compare equal, such as "Mic" and "MIC" with the same flags, keep the
  // audio layer's order.
  std::ranges::stable_sort(
      list, [&](const DeviceInfo& a, const DeviceInfo& b) { return compare(a, b) < 0; });
  return list;
}

Result<DevicePtr> find_device(Host& host, std::string_view name, Direction d) {
  // Matches this exact spelling; "Default" is searched for as a device name.
  if (name.empty() || name == "default") {
    if (DevicePtr device = default_device(host, d)) return device;
    return std::unexpected(std::string(texts(d).no_default));
  }
  auto devices = enumerate(host, d);
  if (!devices) return std::unexpected(std::move(devices.error()));
  for (DevicePtr& device : *devices) {
    const auto device_name = device->name();
    // A device whose name cannot be read is skipped and does not end the search.
    if (device_name && *device_name == name) return std::move(device);
  }
  return std::unexpected(std::string(texts(d).not_found) + std::string(name));
}

// Name keys compare as unsigned bytes, so multi-byte UTF-8 sorts after ASCII.
std::weak_ordering compare_keys(const DeviceInfo& a, const DeviceInfo& b) {
  const std::string ka = name_key(a.name);
  const std::string kb = name_key(b.name);
  // Plain char may be signed, which would put bytes from 0x80 up before ASCII.
  const auto byte = [](char c) { return static_cast<unsigned char>(c); };
  return std::lexicographical_compare_three_way(
      ka.begin(), ka.end(), kb.begin(), kb.end(),
      [&](char x, char y) -> std::weak_ordering { return byte(x) <=> byte(y); });
}

// `true` before `false`.
std::weak_ordering flag_first(bool a, bool b) {
  if (a == b) return std::weak_ordering::equivalent;
  return a ? std::weak_ordering::less : std::weak_ordering::greater;
}

// Searched for inside a name_key(), so the entries must be lower-case: "CABLE Output" matches
// "cable". The trailing space in "vac " keeps "Vacuum Mic" from matching.
constexpr std::array<std::string_view, 15> kVirtualMarkers = {
    "cable",      "vb-audio",    "vb audio",     "voicemeeter", "virtual",
    "vac ",       "line 1",      "blackhole",    "soundflower", "loopback",
    "stereo mix", "what u hear", "wave out mix", "obs-audio",   "oculus",
};

}  // namespace

std::string name_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    // Leaves bytes from 0x80 up alone, so multi-byte UTF-8 characters stay intact whatever the
    // locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return key;
}

Result<std::vector<DeviceInfo>> list_input_devices(Host& host) {
  return list_devices(host, Direction::Input);
}

Result<std::vector<DeviceInfo>> list_output_devices(Host& host) {
  return list_devices(host, Direction::Output);
}

std::weak_ordering compare_input_devices(const DeviceInfo& a, const DeviceInfo& b) {
  if (auto o = flag_first(a.is_default, b.is_default); o != 0) return o;
  return compare_keys(a, b);
}

std::weak_ordering compare_output_devices(const DeviceInfo& a, const DeviceInfo& b) {
  if (auto o = flag_first(a.is_virtual, b.is_virtual); o != 0) return o;
  // Reached when both are virtual or neither is, so the default leads within its group: a virtual
  // cable that is not the default still precedes the default speakers.
  if (auto o = flag_first(a.is_default, b.is_default); o != 0) return o;
  return compare_keys(a, b);
}

bool is_virtual_device_name(std::string_view name) {
  const std::string key = name_key(name);
  return std::ranges::any_of(kVirtualMarkers, [&](std::string_view marker) {
    return key.find(marker) != std::string::npos;
  });
}

Result<DevicePtr> find_input_device(Host& host, std::string_view name) {
  return find_device(host, name, Direction::Input);
}

Result<DevicePtr> find_output_device(Host& host, std::string_view name) {
  return find_device(host, name, Direction::Output);
}

// Works on its own copy; the caller's list changes only if it is moved in.
std::vector<DeviceInfo> filter_virtual_devices(std::vector<DeviceInfo> devices) {
  std::erase_if(devices, [](const DeviceInfo& d) { return !d.is_virtual; });
  return devices;
}

}  // namespace voxhaven::audio
