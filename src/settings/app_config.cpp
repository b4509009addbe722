/*
 * Supplies the default shortcuts and bounds the byte length of the device ids and shortcut texts,
 * testing them one after another and giving back the first failure.
 */
#include "settings/app_config.h"

#include <string_view>

namespace voxhaven {
namespace {

std::expected<void, std::string> check_length(std::string_view what, const std::string& text,
                                              std::size_t limit) {
  // A text of exactly the limit passes: 256 bytes of shortcut are accepted, 257 give the error.
  // The count is in bytes, so an accented letter in UTF-8 uses up two or more.
  if (text.size() <= limit) return {};
  return std::unexpected(std::string(what) + " is too long: " + std::to_string(text.size()) +
                         " bytes (at most " + std::to_string(limit) + ")");
}

}  // namespace

Keybinds default_keybinds() { return Keybinds{}; }

std::expected<void, std::string> check_device_ids(const audio::EngineConfig& engine) {
  if (auto ok = check_length("Priority mic id", engine.priority_input_id, kMaxDeviceIdBytes); !ok)
    return ok;
  if (auto ok = check_length("Fallback mic id", engine.secondary_input_id, kMaxDeviceIdBytes); !ok)
    return ok;
  return check_length("Virtual output id", engine.output_id, kMaxDeviceIdBytes);
}

std::expected<void, std::string> check_shortcuts(const Keybinds& keybinds) {
  if (auto ok = check_length("Toggle shortcut", keybinds.toggle_engine, kMaxShortcutBytes); !ok)
    return ok;
  return check_length("Show-window shortcut", keybinds.show_window, kMaxShortcutBytes);
}

}  // namespace voxhaven
