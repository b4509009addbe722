#pragma once
// The user's settings: the engine parameters, four behaviour flags and the two global
// shortcut texts.

#include <cstddef>
#include <expected>
#include <string>

#include "engine/engine_config.h"

namespace voxhaven {

// Shortcut texts are stored exactly as received; their syntax belongs to the
// shortcut service.
struct Keybinds {
  std::string toggle_engine = "Ctrl+Alt+Shift+M";
  std::string show_window = "Ctrl+Alt+Shift+I";

  bool operator==(const Keybinds&) const = default;
};

// The shortcuts a fresh install uses (also the answer of `get_default_keybinds`).
Keybinds default_keybinds();

// Field order is the JSON key order and the positional order.
struct AppConfig {
  audio::EngineConfig engine;
  bool start_minimized = true;
  bool auto_start_engine = false;
  bool start_with_windows = true;
  bool minimize_to_tray = true;
  Keybinds keybinds;

  // Field-by-field copy; handlers change a clone and store it back whole.
  AppConfig clone() const { return *this; }

  bool operator==(const AppConfig&) const = default;
};

// Bounds that keep every stored setting far inside what the settings file can load
// again: a device id longer than any sound server's names, a shortcut text longer than
// any real shortcut.
inline constexpr std::size_t kMaxDeviceIdBytes = 4096;
inline constexpr std::size_t kMaxShortcutBytes = 256;

// The first device id over kMaxDeviceIdBytes, as "Priority mic id is too long: {n}
// bytes (at most 4096)" ("Fallback mic id", "Virtual output id").
std::expected<void, std::string> check_device_ids(const audio::EngineConfig& engine);
// The first shortcut text over kMaxShortcutBytes, as "Toggle shortcut is too long: {n}
// bytes (at most 256)" ("Show-window shortcut").
std::expected<void, std::string> check_shortcuts(const Keybinds& keybinds);

}  // namespace voxhaven
