#pragma once
// Installs a verified release archive (a tar archive of the installed layout, gzip or
// plain) over the running program's prefix: staged beside the installed items, a
// journal, then renames; see update/install_plan.h for why a crash never leaves a mix.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "update/install_plan.h"
#include "update/updater.h"

namespace voxhaven::platform {

// Called after each step of an install ("staged", "committed", "moved <item>",
// "finished"). Tests stop the installer there; the program passes none.
using InstallObserver = std::function<void(std::string_view step)>;

class LinuxInstaller final : public update::Installer {
 public:
  // `layout` is where the running program is installed, nothing when it runs from
  // elsewhere (a build tree).
  explicit LinuxInstaller(std::optional<update::InstallLayout> layout,
                          InstallObserver observer = {});

  bool installed() const override { return layout_.has_value(); }
  std::expected<void, std::string> can_install() override;
  std::expected<void, std::string> install(std::span<const std::uint8_t> archive,
                                           const std::string& version) override;

 private:
  std::optional<update::InstallLayout> layout_;
  InstallObserver observer_;
};

// Finishes an install that a crash cut off after its journal was written, or clears
// what one cut off earlier left behind. Cheap when there is nothing to do; run at
// every start before the resource folder is used. True when it finished an install:
// the executable on disk is then the new one, and the caller restarts into it.
std::expected<bool, std::string> finish_interrupted_install(const update::InstallLayout& layout);

}  // namespace voxhaven::platform
