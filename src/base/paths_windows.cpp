// The per-user folders on Windows: the roaming application-data known folder.

#include "base/paths.h"

#include <windows.h>
#include <shlobj.h>
#include <knownfolders.h>

namespace voxhaven::paths {

std::optional<std::filesystem::path> config_home() {
  wchar_t* folder = nullptr;
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(result) && folder != nullptr && *folder != L'\0')
    path = std::filesystem::path(folder);
  // Freed on every path, also when the call failed.
  CoTaskMemFree(folder);
  return path;
}

std::optional<std::filesystem::path> data_dir() {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base / "quellora-voxhaven";
}

}  // namespace voxhaven::paths
