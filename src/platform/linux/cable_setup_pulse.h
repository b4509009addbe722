#pragma once
// The virtual cable on Linux: a null sink described "CABLE Input" and a capture device
// "CABLE Output" recording its monitor, created in the user's sound server with pactl
// (PulseAudio, or PipeWire's pulse server) and kept for the next login by a per-user
// start-up drop-in for each of the two servers.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/cable_setup.h"

namespace voxhaven::platform {

inline constexpr std::string_view kCableSinkName = "voxhaven_cable";
inline constexpr std::string_view kCableSourceName = "voxhaven_cable_output";

// The texts of the driver banner and of a finished set-up on Linux.
const VbCableTexts& linux_cable_texts();

// The module lines (module name and arguments) that create the cable.
std::string cable_sink_module_args();
std::string cable_source_module_args(std::string_view sink_name);

// ~/.config/pulse/default.pa with the cable's lines: the system script included first
// when the file is new; absent when the lines are there already.
std::optional<std::string> pulse_default_pa_text(const std::optional<std::string>& existing);
// The pipewire-pulse drop-in that loads the same modules.
std::string pipewire_pulse_drop_in_text();

class PulseCableSetup final : public CableSetup {
 public:
  // Runs a program without a shell: its standard output, or a text naming the failure
  // (the program's own error output when it wrote one).
  using Run =
      std::function<std::expected<std::string, std::string>(const std::vector<std::string>& argv)>;
  using FindProgram = std::function<std::optional<std::filesystem::path>(std::string_view name)>;

  // `config_home` is where the drop-ins go (~/.config); absent: they cannot be written.
  PulseCableSetup(std::optional<std::filesystem::path> config_home, Run run = run_program,
                  FindProgram find = find_in_path);

  // The path of pactl, the program that sets the cable up.
  std::optional<std::string> find_setup(AppHandle& app) override;
  std::expected<std::string, std::string> install(AppHandle& app) override;
  const VbCableTexts& texts() const override { return linux_cable_texts(); }

  static std::expected<std::string, std::string> run_program(const std::vector<std::string>& argv);
  static std::optional<std::filesystem::path> find_in_path(std::string_view name);

 private:
  std::expected<void, std::string> keep_for_next_login() const;

  std::optional<std::filesystem::path> config_home_;
  Run run_;
  FindProgram find_;
};

}  // namespace voxhaven::platform
