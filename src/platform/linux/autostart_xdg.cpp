#include "platform/linux/autostart_xdg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/file_io.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace voxhaven::platform {

namespace {

constexpr std::string_view kEntryName = "quellora-voxhaven.desktop";

std::optional<std::filesystem::path> autostart_folder() {
  auto home = paths::config_home();
  if (!home) return std::nullopt;
  return *home / "autostart";
}

// The folder, created when missing and opened, or the errno of the failure.
std::expected<int, int> open_folder() {
  const auto folder = autostart_folder();
  if (!folder) return std::unexpected(ENOENT);
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return std::unexpected(ec.value());
  const int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

}  // namespace

XdgAutostart::XdgAutostart(ExecutablePath executable) : executable_(std::move(executable)) {}

std::expected<std::filesystem::path, int> XdgAutostart::running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.value());
  return path;
}

std::expected<void, std::string> XdgAutostart::set_autostart(bool enable) {
  const auto folder = open_folder();
  if (!folder) return std::unexpected("Open Run key: " + os_error_text(folder.error()));
  const UniqueFd folder_fd(*folder);
  const std::string name(kEntryName);
  // Writers killed half-way left their temporaries behind (enabling, below, removes
  // them as part of the write).
  if (!enable) file_io::remove_stale_temporaries(*autostart_folder() / kEntryName);

  if (!enable) {
    // A missing entry is what was asked for; any other failure leaves the program
    // starting at login, so it is reported.
    if (::unlinkat(folder_fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected("Set Run value: " + os_error_text(errno));
    }
    return {};
  }

  const auto executable = executable_();
  if (!executable) return std::unexpected("current_exe: " + os_error_text(executable.error()));
  std::error_code ec;
  auto path = std::filesystem::canonical(*executable, ec);
  if (ec) path = *executable;

  const auto entry = *autostart_folder() / kEntryName;
  if (const int error =
          file_io::replace_file(entry, autostart_desktop_entry(path.string()), 0644)) {
    return std::unexpected("Set Run value: " + os_error_text(error));
  }
  return {};
}

bool XdgAutostart::is_autostart_enabled() {
  const auto folder = autostart_folder();
  if (!folder) return false;
  struct stat info {};
  return ::stat((*folder / kEntryName).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace voxhaven::platform
