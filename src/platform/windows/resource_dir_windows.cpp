// The resource folder on Windows: "resources" beside the executable when it exists
// (a build tree or an unpacked bundle), else the executable's own folder, where an
// installer puts the program's files.

#include "shell/resource_dir.h"

#include <system_error>

#include "platform/windows/autostart_registry.h"

namespace voxhaven::platform {

std::filesystem::path resource_dir_for(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  std::error_code ec;
  if (std::filesystem::is_directory(folder / "resources", ec)) return folder / "resources";
  return folder;
}

std::filesystem::path resource_dir() {
  auto executable = RegistryAutostart::running_executable();
  std::error_code ec;
  if (!executable)
    return resource_dir_for(std::filesystem::current_path(ec) / "quellora-voxhaven.exe");
  return resource_dir_for(std::filesystem::path(*executable));
}

}  // namespace voxhaven::platform
