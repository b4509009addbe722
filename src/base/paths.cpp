/*
 * Resolves the per-user folders from environment variables alone, without touching the disk, so a
 * returned path need not exist.
 */
#include "base/paths.h"

#include <cstdlib>

namespace voxhaven::paths {

std::optional<std::filesystem::path> config_home() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    std::filesystem::path p(xdg);
    // A relative value is passed over, and HOME is tried instead.
    if (p.is_absolute()) return p;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    return std::filesystem::path(home) / ".config";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
  auto base = config_home();
  if (!base) return std::nullopt;
  return *base / "quellora-voxhaven";
}

}  // namespace voxhaven::paths
