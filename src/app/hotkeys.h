#pragma once
// The two global shortcuts: registering the settings' texts with the shortcut
// service, comparing texts in a normalised form, and what a press does.
// Log target `quellora_voxhaven::hotkeys`.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "settings/app_config.h"
#include "shell/app_handle.h"
#include "shell/shortcuts.h"

namespace voxhaven {

// The next token of a shortcut text, taken off the front of `rest`: the next
// non-empty piece between "+" signs, trimmed of Unicode white space, with ASCII
// letters lower-cased and the aliases applied ("control" -> "ctrl", "option" -> "alt",
// "return" -> "enter", ...). Nothing once `rest` is used up.
std::optional<std::string> normalize_hotkey_token(std::string_view& rest);
// Modifier tokens in byte order, then the last key token: "Ctrl+Alt+Shift+M" gives
// "alt+ctrl+shift+m".
std::string normalize_hotkey(std::string_view text);
bool hotkeys_equal(std::string_view a, std::string_view b);
// Replaces every registered shortcut of the program by those of `settings.keybinds`.
std::expected<void, std::string> register_hotkeys(AppHandle& app, const AppConfig& settings);
// Every press and release of a registered shortcut.
void handle_hotkey(AppHandle& app, const platform::ShortcutEvent& event);

}  // namespace voxhaven
