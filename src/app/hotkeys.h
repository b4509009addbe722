#pragma once
// The two global shortcuts: registering the settings' texts with the shortcut
// service, comparing texts in a normalised form, and what a press does.
// Log target `quellora_voxhaven::hotkeys`.

#include <expected>
#include <string>
#include <string_view>

#include "settings/app_config.h"
#include "shell/app_handle.h"
#include "shell/shortcuts.h"

namespace voxhaven {

std::string normalize_hotkey(std::string_view text);
bool hotkeys_equal(std::string_view a, std::string_view b);
// Replaces every registered shortcut of the program by those of `settings.keybinds`.
std::expected<void, std::string> register_hotkeys(AppHandle& app, const AppConfig& settings);
// Every press and release of a registered shortcut.
void handle_hotkey(AppHandle& app, const platform::ShortcutEvent& event);

}  // namespace voxhaven
