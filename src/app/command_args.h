#pragma once
// The window's fourteen commands by name, and the reading of the arguments the page
// sends with them. Every argument comes from outside: a bad one gives the framework's
// invalid-arguments text and the command does not run.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/active_source.h"
#include "engine/engine_config.h"
#include "settings/app_config.h"
#include "shell/command_handler.h"

namespace voxhaven {

enum class CommandId : std::uint8_t {
  GetConfig,
  GetStatus,
  ListInputs,
  ListOutputs,
  StartEngine,
  StopEngine,
  SetAppPrefs,
  SetEngineConfig,
  GetSetupHints,
  InstallVbcable,
  GetVbcableStatus,
  OpenVbCablePage,
  GetDefaultKeybinds,
  GetActiveSourceLabel,
};

// Exact, case-sensitive match; the length is tested first, so a name of any other
// length costs one comparison of sizes.
std::optional<CommandId> match_command(std::string_view name);
std::string_view command_name(CommandId id);
// Whether the command receives the managed state.
bool command_uses_state(CommandId id);

struct AppPrefsArgs {
  std::optional<bool> auto_start_engine;
  std::optional<bool> start_minimized;
  std::optional<bool> start_with_windows;
  std::optional<bool> minimize_to_tray;
  std::optional<Keybinds> keybinds;

  bool operator==(const AppPrefsArgs&) const = default;
};

// What the page sent, read for one command: nothing, the preferences, an engine
// section or an active source.
using CommandArgs =
    std::variant<std::monostate, AppPrefsArgs, audio::EngineConfig, audio::ActiveSource>;

// "invalid args `{key}` for command `{name}`: {error}" on the first argument that
// cannot be read.
std::expected<CommandArgs, std::string> read_command_args(CommandId id,
                                                          const InvokePayload& payload);

// The framework's texts.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view error);
std::string state_missing(std::string_view command);

}  // namespace voxhaven
