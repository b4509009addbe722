#include "app/hotkeys.h"

namespace voxhaven {

std::string normalize_hotkey(std::string_view text) { return std::string(text); }
bool hotkeys_equal(std::string_view a, std::string_view b) {
  return normalize_hotkey(a) == normalize_hotkey(b);
}
std::expected<void, std::string> register_hotkeys(AppHandle&, const AppConfig&) { return {}; }
void handle_hotkey(AppHandle&, const platform::ShortcutEvent&) {}

}  // namespace voxhaven
