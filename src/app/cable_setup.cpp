/*
 * Gathers the folders where a setup package may lie and hands them to the VB-Cable search and
 * launch functions. The roots are worked out anew on each call, so finding and installing go by
 * the same rules.
 */
#include "app/cable_setup.h"

#include <system_error>
#include <utility>

namespace voxhaven {

SetupPackageCable::SetupPackageCable(StartProgram start, ExecutablePath executable)
    : start_(std::move(start)), executable_(std::move(executable)) {}

BundleSearchRoots SetupPackageCable::roots(AppHandle& app) const {
  BundleSearchRoots roots;
  roots.resource_dir = app.resource_dir();
  // With an error code, an unreadable working directory leaves that root unset instead of
  // throwing.
  std::error_code ec;
  std::filesystem::path working = std::filesystem::current_path(ec);
  if (!ec) roots.working_dir = std::move(working);
  if (executable_) {
    // A bare file name has no parent folder to search.
    if (auto exe = executable_(); exe && exe->has_parent_path())
      roots.executable_dir = exe->parent_path();
  }
  return roots;
}

std::optional<std::string> SetupPackageCable::find_setup(AppHandle& app) {
  std::optional<std::filesystem::path> folder = find_vbcable_bundle_dir(roots(app));
  if (!folder) return std::nullopt;
  std::optional<std::filesystem::path> exe = find_vbcable_setup_exe(*folder);
  if (!exe) return std::nullopt;
  return exe->string();
}

std::expected<std::string, std::string> SetupPackageCable::install(AppHandle& app) {
  return launch_vbcable_setup(roots(app), start_);
}

}  // namespace voxhaven
