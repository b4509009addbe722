#pragma once
// Start at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/quellora-voxhaven.desktop.

#include <expected>
#include <filesystem>
#include <functional>

#include "settings/autostart.h"

namespace voxhaven::platform {

class XdgAutostart final : public Autostart {
 public:
  // The running executable's path, or the errno of the failure.
  using ExecutablePath = std::function<std::expected<std::filesystem::path, int>()>;

  explicit XdgAutostart(ExecutablePath executable = running_executable);

  std::expected<void, std::string> set_autostart(bool enable) override;
  bool is_autostart_enabled() override;

  // /proc/self/exe.
  static std::expected<std::filesystem::path, int> running_executable();

 private:
  ExecutablePath executable_;
};

}  // namespace voxhaven::platform
