/*
 * Finds the resource folder from the executable's own location: a resources folder beside it wins,
 * otherwise the share folder one level up is used.
 */
#include "shell/resource_dir.h"

#include <system_error>

namespace voxhaven::platform {

std::filesystem::path resource_dir_for(const std::filesystem::path& executable) {
  std::filesystem::path folder = executable.parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(folder / "resources", ec)) return folder / "resources";
  // For /opt/x/bin/app the prefix is /opt/x; existence is not checked.
  return (folder.parent_path() / "share" / "quellora-voxhaven").lexically_normal();
}

std::filesystem::path resource_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) exe = std::filesystem::current_path(ec) / "quellora-voxhaven";
  return resource_dir_for(exe);
}

}  // namespace voxhaven::platform
