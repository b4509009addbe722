#include "app/tray_ui.h"

namespace voxhaven {

std::expected<platform::Menu, std::string> build_tray_menu(AppHandle&, AppState&) {
  return std::unexpected("tray menu not built yet");
}
std::expected<platform::TrayImage, std::string> make_tray_icon(AppHandle&, bool) {
  return std::unexpected("no default icon");
}
void refresh_tray_status(AppHandle&) {}
void rebuild_tray_menu(AppHandle&) {}
void spawn_status_watcher(AppHandle&) {}
void handle_menu_event(AppHandle&, const platform::MenuEvent&) {}
void handle_tray_icon_event(AppHandle&, const platform::TrayIconEvent&) {}

}  // namespace voxhaven
