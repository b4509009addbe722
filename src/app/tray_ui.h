#pragma once
// The notification-area icon "main": its menu, status dot and tooltip, the status
// watcher that follows the engine, and what the menu entries and clicks do.
// Log target `quellora_voxhaven::tray_ui`.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/tray_menu_text.h"
#include "base/target_os.h"
#include "engine/active_source.h"
#include "shell/app_handle.h"
#include "shell/tray.h"

namespace voxhaven {

inline constexpr std::string_view kTrayIconId = "main";

// How often the status watcher looks at the engine.
inline constexpr std::chrono::milliseconds kStatusWatchInterval{750};

// The entry that turns start at login on and off. Its id keeps the settings field's
// name on every platform; its text names what it does on this one.
inline constexpr std::string_view kAutostartEntryId = "start_with_windows";
inline constexpr std::string_view kAutostartEntryText =
    kTargetOs == "windows" ? "Start with Windows" : "Start at login";

// A complete new menu from a copy of the settings, the engine's status and freshly
// listed devices; attached to nothing. Remembers in `state` which engine state its
// status line and start/stop entry show.
std::expected<platform::Menu, std::string> build_tray_menu(AppHandle& app, AppState& state);
// The window icon with the status dot: live (engine running) or idle.
std::expected<platform::TrayImage, std::string> make_tray_icon(AppHandle& app, bool live);
// Tooltip and icon from a fresh status snapshot, and a new menu when the running flag
// or the active source differs from what the menu shows: its status line and its
// start/stop entry always match what the entry does. Never fails; any thread.
void refresh_tray_status(AppHandle& app);
// A new menu in place of the old, then the tooltip and icon. Never fails.
void rebuild_tray_menu(AppHandle& app);

// The status watcher's memory: the running flag and active source it last reported.
class StatusWatcher {
 public:
  // One look at the engine: when its running flag or active source differs from the
  // last one seen, refreshes the tray, emits "engine-status" and remembers the new
  // pair. Returns whether it did. Does nothing while AppState is not managed.
  bool check(AppHandle& app);

 private:
  bool running_ = false;
  audio::ActiveSource source_ = audio::ActiveSource::Stopped;
};

// The watcher thread that calls `check` every kStatusWatchInterval is the program's
// (ProgramLifetime in app/program.h): it ends before the process does.

// The menu handler with the state it was given at registration.
void handle_menu_event(AppState& state, AppHandle& app, const platform::MenuEvent& event);
// The same, looking the state up; without one only "show" and "quit" act.
void handle_menu_event(AppHandle& app, const platform::MenuEvent& event);
void handle_tray_icon_event(AppHandle& app, const platform::TrayIconEvent& event);

}  // namespace voxhaven
