#include "platform/windows/shell_open.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdint>

#include "base/os_error.h"
#include "base/wide_text_windows.h"

namespace voxhaven::platform {

std::expected<void, std::string> open_web_address(const std::string& url) {
  const std::wstring address = wide::from_utf8(url);
  const auto result = reinterpret_cast<std::intptr_t>(
      ShellExecuteW(nullptr, L"open", address.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors; the last error holds the reason.
  if (result <= 32) return std::unexpected(os_error_text(static_cast<int>(GetLastError())));
  return {};
}

}  // namespace voxhaven::platform
