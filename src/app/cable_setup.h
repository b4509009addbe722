#pragma once
// How this platform puts the virtual cable in place: what it has at hand to do so,
// doing it, and the texts its driver banner shows. Windows starts the vendor's setup
// package; Linux creates the cable in the user's sound server.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/vbcable.h"
#include "shell/app_handle.h"

namespace voxhaven {

class CableSetup {
 public:
  virtual ~CableSetup() = default;
  // The display text of the setup program at hand; absent when there is none.
  virtual std::optional<std::string> find_setup(AppHandle& app) = 0;
  // Starts or performs the set-up: the confirmation text, or the error text.
  virtual std::expected<std::string, std::string> install(AppHandle& app) = 0;
  virtual const VbCableTexts& texts() const = 0;
};

// The vendor's setup package, searched beside the program and started elevated.
class SetupPackageCable final : public CableSetup {
 public:
  using ExecutablePath = std::function<std::optional<std::filesystem::path>()>;

  SetupPackageCable(StartProgram start, ExecutablePath executable);

  std::optional<std::string> find_setup(AppHandle& app) override;
  std::expected<std::string, std::string> install(AppHandle& app) override;
  const VbCableTexts& texts() const override { return vendor_driver_texts(); }

  // R from the application, W from the process, E from the executable's path.
  BundleSearchRoots roots(AppHandle& app) const;

 private:
  StartProgram start_;
  ExecutablePath executable_;
};

}  // namespace voxhaven
