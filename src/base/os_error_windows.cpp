// The system's message for a Windows error code (GetLastError, or an HRESULT).

#include "base/os_error.h"

#include <windows.h>

#include <string_view>

#include "base/wide_text_windows.h"

namespace voxhaven {

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) {
    std::wstring_view text(buffer, length);
    // The system's messages end in a line break.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' '))
      text.remove_suffix(1);
    message = wide::to_utf8(text);
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (message.empty()) message = "Unknown error";
  return message + " (os error " + std::to_string(code) + ")";
}

}  // namespace voxhaven
