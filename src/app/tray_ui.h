#pragma once
// The notification-area icon "main": its menu, status dot and tooltip, the status
// watcher that follows the engine, and what the menu entries and clicks do.
// Log target `quellora_voxhaven::tray_ui`.

#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "shell/app_handle.h"
#include "shell/tray.h"

namespace voxhaven {

inline constexpr std::string_view kTrayIconId = "main";

// A complete new menu from a copy of the settings, the engine's status and freshly
// listed devices; attached to nothing.
std::expected<platform::Menu, std::string> build_tray_menu(AppHandle& app, AppState& state);
// The window icon with the status dot: live (engine running) or idle.
std::expected<platform::TrayImage, std::string> make_tray_icon(AppHandle& app, bool live);
// Tooltip and icon from a fresh status snapshot; never the menu. Never fails.
void refresh_tray_status(AppHandle& app);
// A new menu in place of the old, then `refresh_tray_status`. A failed build is logged.
void rebuild_tray_menu(AppHandle& app);
// Starts the detached thread that refreshes the tray and emits "engine-status" when
// the engine's running flag or active source changes. `app` lives for the whole run.
void spawn_status_watcher(AppHandle& app);

void handle_menu_event(AppHandle& app, const platform::MenuEvent& event);
void handle_tray_icon_event(AppHandle& app, const platform::TrayIconEvent& event);

}  // namespace voxhaven
