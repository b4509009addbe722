#pragma once
// Start at login through the current user's Run key:
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run, value "QuelloraVoxhaven", REG_SZ,
// the executable's canonical path in double quotation marks.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "settings/autostart.h"

namespace voxhaven::platform {

inline constexpr std::wstring_view kRunKeyPath =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::wstring_view kRunValueName = L"QuelloraVoxhaven";

class RegistryAutostart final : public Autostart {
 public:
  // The running executable's path, or the system error code of the failure.
  using ExecutablePath = std::function<std::expected<std::wstring, unsigned long>()>;

  explicit RegistryAutostart(ExecutablePath executable = running_executable);

  std::expected<void, std::string> set_autostart(bool enable) override;
  bool is_autostart_enabled() override;

  // GetModuleFileNameW of the process, however long the path.
  static std::expected<std::wstring, unsigned long> running_executable();

  // The value's text for an executable path: its canonical form when the file can be
  // opened (links resolved), without every leading "\\?\", in quotation marks.
  static std::string run_value_text(const std::wstring& executable);

 private:
  ExecutablePath executable_;
};

// "\\?\C:\x" -> "C:\x": every leading extended-length prefix removed.
std::string strip_extended_prefix(std::string path);

}  // namespace voxhaven::platform
