#pragma once
// The state of the VB-CABLE driver that the window's set-up banner shows.

#include <optional>
#include <string>
#include <vector>

namespace voxhaven {

// Field order is the JSON key order.
struct VbCableStatus {
  bool installed = false;                 // driver endpoints are visible
  bool bundled = false;                   // a setup package was found
  std::optional<std::string> setup_path;  // the setup program found, if any
  std::vector<std::string> detected_devices;
  std::string attribution;
  std::string license_url;
  std::string origin_url;
  std::string note;
  std::vector<std::string> next_steps;
  bool awaiting_reboot = false;  // an installation was launched, endpoints not visible yet

  bool operator==(const VbCableStatus&) const = default;
};

}  // namespace voxhaven
