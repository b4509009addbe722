/*
 * Turns login start on or off by writing or deleting one registry value, and reports whether that
 * value is present. Enabling asks the stored path function for the executable, converts the result
 * to canonical quoted text and writes it as a string. Every call opens the key afresh and closes
 * it on return, so the registry itself is the only record of the setting.
 */
#include "platform/windows/autostart_registry.h"

#include <windows.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/wide_text_windows.h"

namespace voxhaven::platform {

namespace {

// Owns one registry handle and closes it on every return path. Copying is deleted because two
// owners would close the same handle twice.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* put() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// The registry calls need a null-terminated string, which a string_view does not promise, hence
// the std::wstring copy.
const std::wstring& run_key_path() {
  static const std::wstring path(kRunKeyPath);
  return path;
}
const std::wstring& run_value_name() {
  static const std::wstring name(kRunValueName);
  return name;
}

}  // namespace

std::string strip_extended_prefix(std::string path) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  while (path.starts_with(kPrefix)) path.erase(0, kPrefix.size());
  return path;
}

RegistryAutostart::RegistryAutostart(ExecutablePath executable)
    : executable_(std::move(executable)) {}

std::expected<std::wstring, unsigned long> RegistryAutostart::running_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::unexpected(GetLastError());
    // A truncated path returns the full buffer size, so only a smaller length proves the path is
    // whole. The buffer doubles from 260 up to 33280, where the limit check below ends the loop.
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    if (buffer.size() >= 32768)
      return std::unexpected(static_cast<unsigned long>(ERROR_INSUFFICIENT_BUFFER));
    buffer.resize(buffer.size() * 2);
  }
}

std::string RegistryAutostart::run_value_text(const std::wstring& executable) {
  const auto canonical = file_io::canonical(std::filesystem::path(executable));
  // When the path cannot be resolved, it is used as given, so enabling does not fail for that
  // reason.
  const std::wstring path = canonical ? canonical->wstring() : executable;
  return "\"" + strip_extended_prefix(wide::to_utf8(path)) + "\"";
}

std::expected<void, std::string> RegistryAutostart::set_autostart(bool enable) {
  Key key;
  LSTATUS status =
      RegCreateKeyExW(HKEY_CURRENT_USER, run_key_path().c_str(), 0, nullptr,
                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS)
    return std::unexpected("Open Run key: " + os_error_text(static_cast<int>(status)));

  if (!enable) {
    // A missing value is what was asked for; any other failure is ignored too.
    RegDeleteValueW(key.get(), run_value_name().c_str());
    return {};
  }

  const auto executable = executable_();
  if (!executable)
    return std::unexpected("current_exe: " + os_error_text(static_cast<int>(executable.error())));
  const std::wstring data = wide::from_utf8(run_value_text(*executable));
  // REG_SZ sizes are in bytes: a quoted path of 10 characters gives (10 + 1) * 2 = 22.
  const DWORD bytes =
      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));  // with the terminator
  status = RegSetValueExW(key.get(), run_value_name().c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()), bytes);
  if (status != ERROR_SUCCESS)
    return std::unexpected("Set Run value: " + os_error_text(static_cast<int>(status)));
  return {};
}

bool RegistryAutostart::is_autostart_enabled() {
  Key key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, run_key_path().c_str(), 0, KEY_READ, key.put()) !=
      ERROR_SUCCESS)
    return false;
  DWORD type = 0;
  // Asks for the type alone; the stored path is not compared with the running executable.
  if (RegQueryValueExW(key.get(), run_value_name().c_str(), nullptr, &type, nullptr, nullptr) !=
      ERROR_SUCCESS)
    return false;
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

}  // namespace voxhaven::platform
